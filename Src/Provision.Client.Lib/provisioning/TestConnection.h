#pragma once
// Two tests of a server: a websocket ping of one connection target (the
// agent's "ping" command), and a check of a user name and password through
// the server's REST method "ValidateCredentials", on the way to which a
// person may trust a server certificate that OpenSSL cannot verify. Both
// run on the caller's thread and never throw.
#include "AsyncRpcCommon/config/ProxyInfo.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "Provision.Client.Lib/https/ZvHttp.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

namespace ProvisionClientLib {

class TestConnection {
public:
    struct rcConnectionCode_t {
        // 0 for success, otherwise the code of what failed.
        DWORD code = 0;
        utf_string text;
    };

    // Opens a provisioning websocket to the target, registers on it and
    // closes it again, presenting no client certificate. "WebSocket Ping
    // [ok]" on success; with websockets off (priority below 1) code 0 and a
    // text that says the test was skipped.
    static rcConnectionCode_t Ping(const ConnectionTarget_t& target, DWORD timeout,
                                   ywCore::event_handle_t event);

    // 0 when the server accepted the credentials, 0xFFFFFFFF when it refused
    // them or answered otherwise, or the code of what was thrown; the text
    // says why. Server and port are trimmed, an IPv6 server bracketed.
    static DWORD TestAMSCredentials(const utf_string& server, const utf_string& port,
                                    const utf_string& user, const utf_string& password,
                                    const ywAsyncRpcCommon::ProxyInfo_t& proxy,
                                    ZvHttp::InteractiveVerifier& verifier, utf_string& text);
    // The same once server and port are prepared.
    static DWORD TestAMSCredentialsImpl(const utf_string& server, const utf_string& port,
                                        const utf_string& user, const utf_string& password,
                                        const ywAsyncRpcCommon::ProxyInfo_t& proxy,
                                        ZvHttp::InteractiveVerifier& verifier, utf_string& text);
    // With proxy settings built from a mode text, a URI with its default
    // scheme, and a credential when the proxy user name is not empty.
    static DWORD TestAMSCredentialsWithProxy(
        const utf_string& server, const utf_string& port, const utf_string& user,
        const utf_string& password, const utf_string& proxyMode, const utf_string& proxyUri,
        const utf_string& defaultScheme, const utf_string& proxyUser,
        const utf_string& proxyPassword, ZvHttp::InteractiveVerifier& verifier, utf_string& text);
};

}  // namespace ProvisionClientLib
