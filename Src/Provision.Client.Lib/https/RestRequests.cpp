#include "Provision.Client.Lib/https/RestRequests.h"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <iomanip>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "AsyncRpcCommon/config/ProxyInfo.h"
#include "Provision.Client.Lib/https/RestShared.h"
#include "Provision.Client.Lib/https/ZvHttp.h"
#include "Provision.Client.Lib/tls/SslContext.h"
#include "Provision.Client.Lib/tls/TlsProvider.h"
#include "certmgmt/ClientCertificateCache.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/security/credential.h"
#include "core/settings/globals.h"
#include "core/text/rjson.h"
#include "netsys/AddressList.h"

namespace ProvisionClientLib {

namespace {

using rest::kApiPath;
using rest::kFailed;
using rest::Trimmed;

bool AllDigits(const utf_string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

utf_string Property(const char* name) {
    return ywCore::globals::instance()->GetPropertyValue(name).second;
}

// The machine's addresses as the lister gives them; empty when it fails.
std::vector<utf_string> Addresses(int (*lister)(const utf_string&, ywnetsys::address_list_t&)) {
    ywnetsys::address_list_t addresses;
    if (lister(utf_string(), addresses) != 0) return std::vector<utf_string>();
    return std::vector<utf_string>(addresses.begin(), addresses.end());
}

DWORD SendSynchronousRequest(const utf_string& server, const utf_string& port,
                             const utf_string& proxyUser, const utf_string& proxyPassword,
                             const utf_string& method, const zv::rjson& request, utf_string& text) {
    YW_LOG_INFO << "Server address [" << server << "], port [" << port << "]";
    DWORD code = kFailed;
    se_exception_initializer guard;
    try {
        // The HTTPS client tunnels only in mode "user_provided": these
        // settings connect directly, and the proxy credential reaches no
        // peer.
        ywAsyncRpcCommon::ProxyInfo_t proxy;
        proxy.SetMode(ywAsyncRpcCommon::ProxyInfo_t::use_default);
        if (!proxyUser.empty()) {
            proxy.SetCredential(
                std::make_shared<ywCore::credential>(proxyUser.c_str(), proxyPassword.c_str()));
        }
        ZvHttp client(server, port, proxy);
        try {
            const SslContextPtr context =
                MakeClientSslContext(TlsProvider::instance()->GetOpenSSLSettings());
            auto* cache = ywCertMgmt::clientcertificatecache::instance();
            SetCertContexts(*context, cache->getthisserverscertificatecontext(),
                            cache->getthisserverscacertificatecontext());
            std::string answer;
            const ZvHttp::ZvHttpResult result =
                client.MakeSyncJsonRequest(kApiPath, method, true, *context, request, answer);
            switch (result.status) {
                case 200:
                    text.clear();
                    code = 0;
                    break;
                case 404:
                    text = "HTTPS Connection to " + server + " on port " + port +
                           " succeeded, but the Agent Management Service did not respond.";
                    break;
                case 407:
                    text = "Proxy authentication is required.";
                    break;
                default:
                    text = "Unexpected error : " + result.message + ".";
                    break;
            }
        } catch (const boost::system::system_error& e) {
            text = e.code().message();
            YW_LOG_WARN << "Failed with exception : " << text;
            code = kFailed;
        } catch (const std::system_error& e) {
            text = e.code().message();
            YW_LOG_WARN << "Failed with exception : " << text;
            code = kFailed;
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        code = guard.GetErrorCode(0);
        text = guard.GetMessageText();
    }
    if (code != 0) {
        YW_LOG_WARN << "Failed, error [0x" << std::hex << code << std::dec << "] : " << text;
    } else {
        YW_LOG_INFO << "Succeeded";
    }
    return code;
}

}  // namespace

DWORD SendAgentUninstalledRequest(const utf_string& deviceId, const utf_string& server,
                                  const utf_string& port, const utf_string& proxyUser,
                                  const utf_string& proxyPassword, utf_string& text) {
    se_exception_initializer guard;
    try {
        utf_string host = Trimmed(server);
        const utf_string portText = Trimmed(port);
        ywnetsys::BracketIPv6Address(host);
        if (host.empty()) {
            text = "Server IP address or hostname must be provided.";
            return kFailed;
        }
        if (portText.empty()) {
            text = "Port must be provided.";
            return kFailed;
        }
        if (!AllDigits(portText)) {
            text = "Only digits are allowed in Port field";
            return kFailed;
        }
        if (deviceId.empty()) {
            text = "DeviceId must be provided.";
            return kFailed;
        }
        zv::rjson body = zv::rjson::object();
        body.add("deviceId", deviceId);
        body.add("SID", Property("COMPUTERTEXTUALSID"));
        body.add("COMPUTERNAME", Property("COMPUTERNAME"));
        body.add("IP4ADDRESS", Addresses(&ywnetsys::GetIp4Addresses));
        body.add("IPADDRESS", Addresses(&ywnetsys::GetIpAddresses));
        return SendSynchronousRequest(host, portText, proxyUser, proxyPassword, "AgentUninstalled",
                                      body, text);
    }
    YW_GUARD_CATCH(guard)
    text = guard.GetMessageText();
    return guard.GetErrorCode(0);
}

}  // namespace ProvisionClientLib
