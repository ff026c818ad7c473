// Duplicates of certificates, keys and chains, and the OpenSSL error text.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

#include "CertMgtX509/common_ssl.h"
#include "CertMgtX509/x509Helpers.h"
#include "cert_fixtures.h"
#include "log_capture.h"

namespace {

using zvCertMgtX509::OpenSSLHelpers;

class Duplication : public zvtest::FreshLogCaptureTest {};

TEST_F(Duplication, CertificateAndKeyDuplicatesAreIndependent) {
    const auto& f = certtest::Get();
    certtest::X509Ptr source(certtest::Ref(f.agent.get()));
    const certtest::X509Ptr copy(OpenSSLHelpers::X509_dup(source.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), source.get());
    source.reset();
    EXPECT_TRUE(certtest::SameCertificate(copy.get(), f.agent.get()));

    const certtest::PkeyPtr key(OpenSSLHelpers::EVP_PKEY_dup(f.agentKey.get()));
    ASSERT_NE(key, nullptr);
    EXPECT_NE(key.get(), f.agentKey.get());
    EXPECT_EQ(EVP_PKEY_eq(key.get(), f.agentKey.get()), 1);
}

TEST_F(Duplication, NullArgumentsGiveNullWithTheirErrorLines) {
    EXPECT_EQ(OpenSSLHelpers::X509_dup(nullptr), nullptr);
    EXPECT_EQ(OpenSSLHelpers::EVP_PKEY_dup(nullptr), nullptr);
    const auto texts = zvtest::LogTexts();
    EXPECT_EQ(texts, (std::vector<std::string>{"X509 certificate is not duplicated",
                                               "attempt to duplicate empty key"}));
    for (const auto& line : zvtest::CapturedLog()) EXPECT_EQ(line.level, ywCore::logger::error);
}

TEST_F(Duplication, StackDuplicateKeepsTheOrder) {
    const auto& f = certtest::Get();
    const certtest::StackPtr source(sk_X509_new_null());
    for (X509* cert : {f.agent.get(), f.chainOne.get(), f.chainTwo.get()}) {
        sk_X509_push(source.get(), certtest::Ref(cert));
    }
    const certtest::StackPtr copy(OpenSSLHelpers::STACK_X509_dup(source.get()));
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(sk_X509_num(copy.get()), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(sk_X509_value(copy.get(), i), sk_X509_value(source.get(), i));
        EXPECT_TRUE(certtest::SameCertificate(sk_X509_value(copy.get(), i),
                                              sk_X509_value(source.get(), i)));
    }

    // No source: a new, empty stack.
    const certtest::StackPtr empty(OpenSSLHelpers::STACK_X509_dup(nullptr));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(sk_X509_num(empty.get()), 0);
}

// A chain with a hole would pass for a shorter chain: the whole duplicate
// fails, and what was made of it so far is freed.
TEST_F(Duplication, AStackWithANullEntryIsNotDuplicated) {
    const auto& f = certtest::Get();
    const certtest::StackPtr source(sk_X509_new_null());
    sk_X509_push(source.get(), certtest::Ref(f.chainOne.get()));
    sk_X509_push(source.get(), nullptr);
    sk_X509_push(source.get(), certtest::Ref(f.chainTwo.get()));

    EXPECT_EQ(OpenSSLHelpers::STACK_X509_dup(source.get()), nullptr);
    const auto lines = zvtest::LinesContaining("STACK_OF(X509)* was not duplicated");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::error);
    EXPECT_EQ(sk_X509_num(source.get()), 3);
}

TEST_F(Duplication, ErrorTextTakesEveryQueuedErrorOnce) {
    ERR_clear_error();
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    char first[256];
    char second[256];
    ERR_error_string_n(ERR_PACK(ERR_LIB_X509, 0, X509_R_CERT_ALREADY_IN_HASH_TABLE), first,
                       sizeof(first));
    ERR_error_string_n(ERR_PACK(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE), second, sizeof(second));

    EXPECT_EQ(zvCertMgtX509::common_ssl::GetSslErrorText(),
              std::string(first) + ";" + second + ";");
    EXPECT_EQ(zvCertMgtX509::common_ssl::GetSslErrorText(), "");
}

}  // namespace
