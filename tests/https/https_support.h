#pragma once
// The HTTPS client against the loopback REST endpoint: certificates in a
// fresh folder, an endpoint that presents a chosen server certificate, a
// client TLS context as the REST callers build it (the configured settings,
// the system's trust paths, the test CA added as the trusted peer), and
// logging to the capture at every level.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "AsyncRpcCommon/config/ProxyInfo.h"
#include "HubCertificates.h"
#include "Provision.Client.Lib/base/Limits.h"
#include "Provision.Client.Lib/https/ZvHttp.h"
#include "Provision.Client.Lib/tls/SslContext.h"
#include "RestEndpoint.h"
#include "ServerCertificates.h"
#include "TestProxy.h"
#include "certmgmt/CertContext.h"
#include "core/text/rjson.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace httpstest {

using namespace std::chrono_literals;
using ProvisionClientLib::ZvHttp;
using zvtesthub::RestReply;

constexpr const char* kApiPath = "/zorvik/agentmanagement/api/";

// A record that holds its own references to the certificate and key.
inline ywCertMgmt::AutoCertContext_t ContextOf(X509* certificate, EVP_PKEY* key = nullptr) {
    auto record = std::make_unique<ywCertMgmt::CertContext_t>();
    X509_up_ref(certificate);
    record->certificate = ywCertMgmt::AutoCertContext_X509_t(certificate);
    if (key != nullptr) {
        EVP_PKEY_up_ref(key);
        record->privateKey = ywCertMgmt::Auto_EVP_PKEY_t(key);
    }
    return ywCertMgmt::AutoCertContext_t(record.release());
}

inline ywAsyncRpcCommon::ProxyInfo_t DirectProxy() {
    ywAsyncRpcCommon::ProxyInfo_t proxy;
    proxy.SetMode(ywAsyncRpcCommon::ProxyInfo_t::disabled);
    return proxy;
}

class HttpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ywCore::logger::destroy();
        zvtest::StartLogCapture(0x1F);
    }
    void TearDown() override {
        if (endpoint) endpoint->Stop();
        if (proxy) proxy->Stop();
        ywCore::logger::destroy();
        ProvisionClientLib::kHttpStepTimeoutMs = 30000;
    }

    // The server certificate for "localhost" and 127.0.0.1, issued by the
    // test CA.
    zvtesthub::ServerCertificateFiles LocalhostCertificate() {
        zvtesthub::ServerCertificateOptions wanted;
        wanted.dnsNames = {"localhost"};
        wanted.ipAddresses = {"127.0.0.1", "::1"};
        return zvtesthub::MakeServerCertificate(folder.str(), "localhost", wanted);
    }

    zvtesthub::RestEndpoint& StartEndpoint(const zvtesthub::ServerCertificateFiles& files,
                                           bool ipv6 = false) {
        zvtesthub::RestOptions options;
        options.certificateChainFile = files.chainFile;
        options.privateKeyFile = files.keyFile;
        options.ipv6 = ipv6;
        endpoint = std::make_unique<zvtesthub::RestEndpoint>(options);
        endpoint->Start();
        return *endpoint;
    }
    zvtesthub::RestEndpoint& StartEndpoint() { return StartEndpoint(LocalhostCertificate()); }

    zvtesthub::TestProxy& StartProxy(const zvtesthub::ProxyOptions& options) {
        proxy = std::make_unique<zvtesthub::TestProxy>(options);
        proxy->Start();
        return *proxy;
    }

    // As the REST callers build it: peer verification on, the system's
    // trust paths, and the test CA as the trusted peer certificate.
    static std::shared_ptr<boost::asio::ssl::context> TrustingContext() {
        auto context = ProvisionClientLib::MakeClientSslContext("tls12", "DEFAULT");
        ProvisionClientLib::SetCertContexts(*context, ywCertMgmt::AutoCertContext_t(),
                                            ContextOf(zvtesthub::HubCertificates::Ca()));
        return context;
    }

    std::string Port() const { return std::to_string(endpoint->Port()); }

    // One request with a fresh trusting context.
    ZvHttp::ZvHttpResult Request(ZvHttp& client, const zv::rjson& body, std::string& response,
                                 bool post = true, const std::string& page = "Test") {
        auto context = TrustingContext();
        return client.MakeSyncJsonRequest(kApiPath, page, post, *context, body, response);
    }

    zvtest::TempFolder folder{"zv-https"};
    zvtesthub::HubCertificates certificates{folder.str()};
    std::unique_ptr<zvtesthub::RestEndpoint> endpoint;
    std::unique_ptr<zvtesthub::TestProxy> proxy;
};

}  // namespace httpstest
