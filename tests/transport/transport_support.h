#pragma once
// A websocket client of the agent's kind for the tests against the loopback
// hub: the hub's certificates in a fresh folder, a client that presents the
// agent's certificate and pins the CA the hub presents, and a hub and proxy
// set up for it.
#include <openssl/x509_vfy.h>

#include <atomic>
#include <boost/asio/ssl/verify_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AgentWebSocketMessages.pb.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "CertMgtX509/common_ssl.h"
#include "HubCertificates.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/tls/OpenSSLSettings.h"
#include "Provision.Client.Lib/websocket/WebSocketClientBase.h"
#include "TestHub.h"
#include "TestProxy.h"
#include "certmgmt/CertContext.h"
#include "core/security/credential.h"
#include "core/threading/ResetEvents.h"
#include "log_capture.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace transporttest {

using namespace std::chrono_literals;
using ProvisionClientLib::WebSocketClientBase;

inline X509* Ref(X509* certificate) {
    X509_up_ref(certificate);
    return certificate;
}
inline EVP_PKEY* Ref(EVP_PKEY* key) {
    EVP_PKEY_up_ref(key);
    return key;
}

// A client certificate of the test's choosing (any certificate with any
// key).
class TestCertificate : public ywCertMgmt::IClientCertificate {
public:
    TestCertificate(X509* certificate, EVP_PKEY* key) : m_certificate(certificate), m_key(key) {}
    ywCertMgmt::AutoCertContext_t GetCertificateContext() override {
        auto record = std::make_unique<ywCertMgmt::CertContext_t>();
        record->certificate = ywCertMgmt::AutoCertContext_X509_t(Ref(m_certificate));
        record->privateKey = ywCertMgmt::Auto_EVP_PKEY_t(Ref(m_key));
        return ywCertMgmt::AutoCertContext_t(record.release());
    }
    ywCertMgmt::IChainEngine_ptr_t GetChainEngine() override { return nullptr; }

private:
    X509* m_certificate;
    EVP_PKEY* m_key;
};

// The thumbprint of a certificate as the pin check compares it.
inline std::string Thumbprint(X509* certificate) {
    return zvCertMgtX509::x509SslHelper_t(certificate).thumbprint;
}

// A client as the agent's hub clients are: the agent's certificate, the
// server pinned to the CA's thumbprint. Tests change the members before
// Start.
class TestClient : public WebSocketClientBase {
public:
    TestClient(const ProvisionClientLib::ConnectionTarget_t& target, const std::string& deviceId,
               const std::string& hubName = "MessagingHub",
               const std::string& hubPath = zvtesthub::kHubPaths[0])
        : WebSocketClientBase(target, hubName, hubPath, deviceId) {}

    ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t CreateClientExchangeData() override {
        return ywAsyncRpcCommon::CreateClientExchangeData();
    }
    std::shared_ptr<ywCertMgmt::IClientCertificate> GetClientCertificate() override {
        return certificate;
    }
    ywAsyncRpcCommon::ProxyInfo_t GetProxyInfo() override { return proxy; }
    bool VerifyPeerCertificate(bool preverified,
                               boost::asio::ssl::verify_context& context) override {
        {
            std::lock_guard<std::mutex> lock(verifyLock);
            verifyErrors.push_back(X509_STORE_CTX_get_error(context.native_handle()));
        }
        if (acceptAll) return true;
        return zvCertMgtX509::common_ssl::VerifyPeerCaThumbprint(preverified, context, pin);
    }
    void OnCertificateVerificationFailure(const ywCertMgmt::AutoCertContext_t&,
                                          const ywCertMgmt::certificateinfo&) override {}
    bool UsePeerNameVerification() override { return checkPeerName; }
    using WebSocketClientBase::SetStateUpdateTimeout;

    std::vector<int> VerifyErrors() {
        std::lock_guard<std::mutex> lock(verifyLock);
        return verifyErrors;
    }

    std::shared_ptr<ywCertMgmt::IClientCertificate> certificate = std::make_shared<TestCertificate>(
        zvtesthub::HubCertificates::Agent(), zvtesthub::HubCertificates::AgentKey());
    std::string pin = Thumbprint(zvtesthub::HubCertificates::Ca());
    ywAsyncRpcCommon::ProxyInfo_t proxy;
    bool acceptAll = false;
    bool checkPeerName = false;

private:
    std::mutex verifyLock;
    std::vector<int> verifyErrors;
};

// Counts the status events a client sends.
class StatusRecorder : public ywAsyncRpcCommon::AsyncExchangeClient::StatusEventObserver {
public:
    using StatusEvent = ywAsyncRpcCommon::AsyncExchangeClient::StatusEvent;
    void OnStatusEvent(ywAsyncRpcCommon::IAsyncExchangeClient*, StatusEvent event) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.push_back(event);
        if (event == StatusEvent::Destroyed) destroyed.set();
    }
    std::vector<StatusEvent> Events() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }
    ywCore::manualresetevent destroyed;

private:
    std::mutex m_lock;
    std::vector<StatusEvent> m_events;
};

inline ProvisionClientLib::ConnectionTarget_t TargetOf(const std::string& host,
                                                       unsigned short port) {
    ProvisionClientLib::ConnectionTarget_t target;
    target.address = host;
    target.port = std::to_string(port);
    target.protocol = "https";
    return target;
}

// The certificates in a fresh folder, a hub that presents the CA and
// verifies clients against it, and logging to the capture at every level.
class HubTest : public ::testing::Test {
protected:
    void SetUp() override {
        ywCore::logger::destroy();
        zvtest::StartLogCapture(0x1F);
        ProvisionClientLib::ProvisionTaskExecuter::instance()->SetOpenSSLSettings(
            ProvisionClientLib::OpenSSLSettings());
    }
    void TearDown() override {
        if (client) client->Unbind();
        client.reset();
        if (hub) hub->Stop();
        if (proxy) proxy->Stop();
        ywCore::logger::destroy();
    }

    zvtesthub::HubOptions Options() const {
        zvtesthub::HubOptions options;
        options.certificateChainFile = certificates.caFile;
        options.privateKeyFile = certificates.caKeyFile;
        options.clientCaFile = certificates.caFile;
        return options;
    }
    zvtesthub::TestHub& StartHub(const zvtesthub::HubOptions& options) {
        hub = std::make_unique<zvtesthub::TestHub>(options);
        hub->Start();
        return *hub;
    }
    zvtesthub::TestHub& StartHub() { return StartHub(Options()); }

    // A client of the running hub.
    std::shared_ptr<TestClient> MakeClient(const std::string& deviceId = "1234-abcd.YWA") {
        client = std::make_shared<TestClient>(TargetOf(hub->Host(), hub->Port()), deviceId);
        return client;
    }
    // A started client of the running hub, past its ping and the hub's
    // answer to it.
    std::shared_ptr<TestClient> Connected(const std::string& deviceId = "1234-abcd.YWA") {
        MakeClient(deviceId);
        client->Start(10000, nullptr);
        EXPECT_EQ(client->call_ping_impl(1000, nullptr), "ok");
        EXPECT_TRUE(WaitForServerId());
        return client;
    }
    bool WaitForServerId() {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (client->GetServerId().empty()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    zvtest::TempFolder folder{"zv-transport"};
    zvtesthub::HubCertificates certificates{folder.str()};
    std::unique_ptr<zvtesthub::TestHub> hub;
    std::unique_ptr<zvtesthub::TestProxy> proxy;
    std::shared_ptr<TestClient> client;
};

}  // namespace transporttest
