// The interactive certificate verifier as the TLS verify callback of a
// request, with a scripted prompt: what it asks about, what it remembers,
// and the question's text.
#include <openssl/x509.h>
#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "CertMgtX509/x509Helpers.h"
#include "core/errors/exceptions.h"
#include "https_support.h"

namespace httpstest {
namespace {

// Answers the prompt from a script (then "no") and records each question.
struct ScriptedPrompt {
    std::deque<bool> answers;
    std::vector<ZvHttp::PeerCertificate> asked;

    ZvHttp::InteractiveVerifier::Prompt_t Callable() {
        return [this](const ZvHttp::PeerCertificate& peer) {
            asked.push_back(peer);
            if (answers.empty()) return false;
            const bool answer = answers.front();
            answers.pop_front();
            return answer;
        };
    }
};

// The SHA-256 fingerprint as the openssl program prints it, colons removed
// and in lower case; the library's digest when the program is missing.
std::string OpensslFingerprint(const std::string& pemFile, X509* certificate) {
    std::string output;
    const std::string command = "openssl x509 -noout -fingerprint -sha256 -in '" + pemFile + "'";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        if (::pclose(pipe) != 0) output.clear();
    }
    const auto equals = output.find('=');
    if (equals == std::string::npos) return zvtesthub::Sha256Fingerprint(certificate);
    std::string hex;
    for (const char c : output.substr(equals + 1)) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return hex;
}

std::string SubjectOf(X509* certificate) {
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    return subject;
}

class VerifierTest : public HttpsTest {
protected:
    // One request on a context that trusts the test CA and hands every
    // certificate to the verifier.
    ZvHttp::ZvHttpResult RequestWith(ZvHttp::InteractiveVerifier& verifier,
                                     const std::string& server = "localhost") {
        auto context = TrustingContext();
        context->set_verify_callback(
            [&verifier](bool preverified, boost::asio::ssl::verify_context& verify) {
                return verifier(preverified, verify);
            });
        ZvHttp client(server, Port(), DirectProxy());
        std::string response;
        return client.MakeSyncJsonRequest(kApiPath, "ValidateCredentials", true, *context,
                                          zv::rjson::object(), response);
    }

    ScriptedPrompt prompt;
};

TEST_F(VerifierTest, AChainToATrustedCaNeverPrompts) {
    StartEndpoint();
    ZvHttp::InteractiveVerifier verifier(prompt.Callable());
    EXPECT_EQ(RequestWith(verifier).status, 200);
    EXPECT_TRUE(prompt.asked.empty());
    EXPECT_TRUE(verifier.TrustedFingerprints().empty());
    EXPECT_TRUE(zvtest::AnyLogContains("] was preverified"));
}

TEST_F(VerifierTest, ASelfSignedServerIsTrustedOnceAndThenRemembered) {
    zvtesthub::ServerCertificateOptions wanted;
    wanted.dnsNames = {"localhost"};
    wanted.issuer = zvtesthub::ServerCertificateOptions::Issuer::SelfSigned;
    const auto files = zvtesthub::MakeServerCertificate(folder.str(), "self", wanted);
    StartEndpoint(files);
    const std::string fingerprint = OpensslFingerprint(files.chainFile, files.leaf.get());
    ASSERT_EQ(fingerprint.size(), 64u);

    ZvHttp::InteractiveVerifier verifier(prompt.Callable());
    prompt.answers = {true};
    const auto first = RequestWith(verifier);
    EXPECT_EQ(first.status, 200) << first.message;
    ASSERT_EQ(prompt.asked.size(), 1u);
    const auto& asked = prompt.asked[0];
    EXPECT_EQ(asked.subject, SubjectOf(files.leaf.get()));
    EXPECT_EQ(asked.serialNumber,
              zvCertMgtX509::OpenSSLHelpers::x509_serial_number(files.leaf.get()));
    EXPECT_EQ(asked.fingerprint, fingerprint);
    EXPECT_EQ(asked.errorCode, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    EXPECT_EQ(asked.errorText,
              X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT));
    EXPECT_EQ(verifier.TrustedFingerprints(), std::vector<std::string>{fingerprint});
    EXPECT_TRUE(zvtest::AnyLogContains("peer certificate with fingerprint [" + fingerprint +
                                       "] explicitly marked as trusted"));

    const auto second = RequestWith(verifier);
    EXPECT_EQ(second.status, 200) << second.message;
    EXPECT_EQ(prompt.asked.size(), 1u);
    EXPECT_TRUE(zvtest::AnyLogContains("peer certificate with fingerprint [" + fingerprint +
                                       "] is already marked as trusted"));
}

TEST_F(VerifierTest, ARefusalFailsTheHandshakeAndIsAskedAgainNextTime) {
    zvtesthub::ServerCertificateOptions wanted;
    wanted.dnsNames = {"localhost"};
    wanted.issuer = zvtesthub::ServerCertificateOptions::Issuer::SelfSigned;
    StartEndpoint(zvtesthub::MakeServerCertificate(folder.str(), "self", wanted));
    ZvHttp::InteractiveVerifier verifier(prompt.Callable());
    prompt.answers = {false, true};
    const auto refused = RequestWith(verifier);
    EXPECT_EQ(refused.status, 417);
    EXPECT_EQ(refused.message.rfind("handshake : ", 0), 0u) << refused.message;
    EXPECT_TRUE(verifier.TrustedFingerprints().empty());
    EXPECT_TRUE(zvtest::AnyLogContains("] explicitly marked as untrusted"));

    EXPECT_EQ(RequestWith(verifier).status, 200);
    EXPECT_EQ(prompt.asked.size(), 2u);
}

// The verifier runs inside OpenSSL's handshake, which no exception may cross:
// a prompt that throws (a console that went away) is a refusal.
TEST_F(VerifierTest, APromptThatThrowsRefusesTheCertificate) {
    zvtesthub::ServerCertificateOptions wanted;
    wanted.dnsNames = {"localhost"};
    wanted.issuer = zvtesthub::ServerCertificateOptions::Issuer::SelfSigned;
    StartEndpoint(zvtesthub::MakeServerCertificate(folder.str(), "self", wanted));
    int asked = 0;
    ZvHttp::InteractiveVerifier verifier([&asked](const ZvHttp::PeerCertificate&) -> bool {
        ++asked;
        throw std::runtime_error("console closed");
    });
    const auto refused = RequestWith(verifier);
    EXPECT_EQ(refused.status, 417);
    EXPECT_EQ(refused.message.rfind("handshake : ", 0), 0u) << refused.message;
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(verifier.TrustedFingerprints().empty());
    EXPECT_TRUE(zvtest::AnyLogContains("console closed"));
    EXPECT_TRUE(endpoint->Snapshot().requests.empty());
}

TEST_F(VerifierTest, EachFailingCertificateOfTheChainIsAskedAboutInOpenSslsOrder) {
    const struct {
        const char* name;
        zvtesthub::ServerCertificateOptions wanted;
        std::vector<int> errors;
    } cases[] = {
        {"trusted chain for another host",
         [] {
             zvtesthub::ServerCertificateOptions wanted;
             wanted.commonName = "other.example";
             wanted.dnsNames = {"other.example"};
             return wanted;
         }(),
         {X509_V_ERR_HOSTNAME_MISMATCH}},
        {"untrusted CA in the chain, expired leaf",
         [] {
             zvtesthub::ServerCertificateOptions wanted;
             wanted.dnsNames = {"localhost"};
             wanted.issuer = zvtesthub::ServerCertificateOptions::Issuer::OtherCa;
             wanted.expired = true;
             return wanted;
         }(),
         {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, X509_V_ERR_CERT_HAS_EXPIRED}},
    };
    for (const auto& c : cases) {
        const auto files = zvtesthub::MakeServerCertificate(folder.str(), "chain", c.wanted);
        StartEndpoint(files);
        ScriptedPrompt scripted;
        scripted.answers = {true, true};
        ZvHttp::InteractiveVerifier verifier(scripted.Callable());
        EXPECT_EQ(RequestWith(verifier).status, 200) << c.name;
        std::vector<int> errors;
        std::vector<std::string> subjects;
        for (const auto& asked : scripted.asked) {
            errors.push_back(asked.errorCode);
            subjects.push_back(asked.subject);
        }
        EXPECT_EQ(errors, c.errors) << c.name;
        if (files.otherCa) {
            EXPECT_EQ(subjects, (std::vector<std::string>{SubjectOf(files.otherCa.get()),
                                                          SubjectOf(files.leaf.get())}));
        }
        endpoint->Stop();
    }
}

TEST(InteractiveVerifier, AnEmptyPromptIsRefused) {
    try {
        ZvHttp::InteractiveVerifier verifier{ZvHttp::InteractiveVerifier::Prompt_t()};
        FAIL() << "constructed";
    } catch (const w32_exception& e) {
        EXPECT_STREQ(e.what(), "Invalid prompt callback provided!");
        EXPECT_EQ(e.GetErrorCode(), 6u);
    }
}

TEST(UntrustedCertificatePrompt, HasSevenLinesAndAnEmptyReasonKeepsItsComma) {
    ZvHttp::PeerCertificate peer;
    peer.subject = "/O=Zorvik Test/CN=localhost";
    peer.serialNumber = "65";
    peer.fingerprint = std::string(64, 'a');
    peer.errorCode = 18;
    peer.errorText = "self-signed certificate";
    EXPECT_EQ(ZvHttp::FormatUntrustedCertificatePrompt(peer),
              "Following certificate could not be verified locally:\n"
              "  subject [/O=Zorvik Test/CN=localhost],\n"
              "  serial number [65],\n"
              "  fingerprint [" +
                  std::string(64, 'a') +
                  "]\n"
                  "due to the following reason [18,self-signed certificate].\n"
                  "\n"
                  "Do you trust this certificate?");
    peer.errorCode = 4711;
    peer.errorText.clear();
    const std::string text = ZvHttp::FormatUntrustedCertificatePrompt(peer);
    EXPECT_NE(text.find("\ndue to the following reason [4711,].\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace httpstest
