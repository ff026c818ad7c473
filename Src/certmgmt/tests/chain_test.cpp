// The client certificate object and the chain of a certificate, from which
// the agent takes the CA thumbprint it pins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>

#include "CertMgtX509/tests/cert_fixtures.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "certmgmt/ClientCertificate.h"
#include "certmgmt/ClientCertificateCache.h"
#include "core/errors/exceptions.h"
#include "log_capture.h"

namespace {

using ywCertMgmt::AutoCertContext_t;
using ywCertMgmt::ChainEngineImpl;
using ywCertMgmt::IChainEngine;

// An owning record of references to the fixture objects; `chain` null for no
// chain object, empty for an empty one.
AutoCertContext_t ChainRecord(X509* certificate, const std::vector<X509*>* chain = nullptr) {
    auto record = std::make_unique<ywCertMgmt::CertContext_t>();
    if (certificate != nullptr) {
        record->certificate = ywCertMgmt::AutoCertContext_X509_t(certtest::Ref(certificate));
    }
    if (chain != nullptr) {
        record->chain = ywCertMgmt::AutoCertContext_STACK_X509_t(sk_X509_new_null());
        for (X509* c : *chain) sk_X509_push(record->chain.get(), certtest::Ref(c));
    }
    return AutoCertContext_t(record.release());
}

std::vector<std::string> SubjectsOf(const IChainEngine::ChainInfo_t& chain) {
    std::vector<std::string> subjects;
    for (const auto& entry : chain) subjects.push_back(entry.subject);
    return subjects;
}

class ChainTest : public zvtest::FreshLogCaptureTest {
protected:
    void TearDown() override {
        ywCertMgmt::clientcertificatecache::destroy();
        ywCertMgmt::CertificateAgentConfig::destroy();
        zvtest::FreshLogCaptureTest::TearDown();
    }
};

TEST_F(ChainTest, BuildChainRows) {
    const auto& f = certtest::Get();
    const std::string ca =
        "/O=Yarrowen"
        "Yarrowen CA (A1)";
    const std::vector<X509*> two = {f.chainOne.get(), f.chainTwo.get()};
    const std::vector<X509*> none;
    const std::vector<X509*> caChain = {f.chainOne.get()};
    const struct {
        const char* name;
        AutoCertContext_t certificate;
        AutoCertContext_t authority;
        DWORD result;
        std::vector<std::string> subjects;
    } cases[] = {
        {"own chain",
         ChainRecord(f.agent.get(), &two),
         ChainRecord(f.ca.get()),
         0,
         {"Agent", "Chain One", "Chain Two"}},
        {"empty own chain",
         ChainRecord(f.agent.get(), &none),
         ChainRecord(f.ca.get()),
         0,
         {"Agent"}},
        {"with the CA", ChainRecord(f.agent.get()), ChainRecord(f.ca.get()), 0, {"Agent", ca}},
        {"with the CA and its chain",
         ChainRecord(f.agent.get()),
         ChainRecord(f.ca.get(), &caChain),
         0,
         {"Agent", ca, "Chain One"}},
        {"own chain, no CA needed",
         ChainRecord(f.agent.get(), &two),
         AutoCertContext_t(),
         0,
         {"Agent", "Chain One", "Chain Two"}},
        {"empty CA", ChainRecord(f.agent.get()), AutoCertContext_t(), DWORD_ALL_BITS, {"Agent"}},
        {"CA without certificate",
         ChainRecord(f.agent.get()),
         ChainRecord(nullptr),
         DWORD_ALL_BITS,
         {"Agent"}},
        {"empty certificate", AutoCertContext_t(), ChainRecord(f.ca.get()), 22, {}},
        {"certificate without certificate", ChainRecord(nullptr), ChainRecord(f.ca.get()), 22, {}},
    };
    for (const auto& c : cases) {
        IChainEngine::ChainInfo_t chain(2);  // emptied first
        EXPECT_EQ(ChainEngineImpl::BuildChain(chain, c.certificate, c.authority, 1, false),
                  c.result)
            << c.name;
        EXPECT_EQ(SubjectsOf(chain), c.subjects) << c.name;
        for (const auto& entry : chain) EXPECT_FALSE(entry.context) << c.name;
    }
    // The context's own chain is left as it was.
    const AutoCertContext_t withChain = ChainRecord(f.agent.get(), &two);
    IChainEngine::ChainInfo_t chain;
    ChainEngineImpl::BuildChain(chain, withChain, AutoCertContext_t(), 1, true);
    EXPECT_EQ(sk_X509_num(withChain.chain()), 2);
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_TRUE(certtest::SameCertificate(chain[2].context.certificate(), f.chainTwo.get()));
    EXPECT_TRUE(zvtest::AnyLogContains("attempting to add [2]  certificates from chain."));
    EXPECT_TRUE(zvtest::AnyLogContains("chain length [3]"));
}

TEST_F(ChainTest, EngineComesFromTheCacheAndIsMadeOnce) {
    auto* settings = ywCertMgmt::CertificateAgentConfig::instance();
    settings->SetDeviceID("A1");
    settings->SetCertStore("zvtest-chain-missing-" + std::to_string(::getpid()));
    EXPECT_EQ(ywCertMgmt::NoOperation(""), 0u);
    EXPECT_EQ(ywCertMgmt::NoOperation("CurrentUser"), 0u);

    auto client = std::make_shared<ywCertMgmt::BaseClientCertificate>();
    std::vector<ywCertMgmt::IChainEngine_ptr_t> engines(8);
    std::vector<std::thread> threads;
    for (auto& engine : engines) {
        threads.emplace_back([&engine, client] { engine = client->GetChainEngine(); });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_NE(engines[0], nullptr);
    for (const auto& engine : engines) EXPECT_EQ(engine, engines[0]);
    EXPECT_FALSE(engines[0]->IsValid());
    EXPECT_EQ(
        zvtest::LinesContaining("store [" + settings->GetCertStore() + "], store type [").size(),
        2u);  // CreateChainEngine and the engine, once each

    EXPECT_FALSE(client->CreateChainEngine("other", "CurrentUser"));
    const auto replaced = client->GetChainEngine();
    EXPECT_NE(replaced, engines[0]);
    EXPECT_EQ(client->GetChainEngine(), replaced);

    // Without certificates in the cache the cache's error passes on and the
    // chain stays as it was, even when the certificate's own chain would do.
    const auto& f = certtest::Get();
    const std::vector<X509*> own = {f.chainOne.get()};
    IChainEngine::ChainInfo_t chain(1);
    try {
        replaced->GetCertificateChain(chain, ChainRecord(f.agent.get(), &own), -1, false);
        ADD_FAILURE() << "no exception";
    } catch (const ywException& e) {
        EXPECT_EQ(e.GetErrorCode(), 9u);
    }
    EXPECT_EQ(chain.size(), 1u);
    EXPECT_THROW(client->GetCertificateContext(), ywException);
}

}  // namespace
