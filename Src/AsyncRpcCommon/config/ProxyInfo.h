#pragma once
// The HTTP proxy settings of the connections to the server: how a proxy is
// chosen, its URI and an optional credential. The password is never shown.
#include <cstdint>
#include <memory>

#include "AsyncRpcCommon/xml/XmlParameters.h"
#include "core/base/types.h"
#include "core/security/credential.h"

namespace ywAsyncRpcCommon {

class ProxyInfo_t {
public:
    enum Mode : std::int32_t {
        use_default = 0,
        use_auto_discovery = 1,
        disabled = 2,
        user_provided = 3,
    };

    ProxyInfo_t() = default;
    virtual ~ProxyInfo_t() = default;
    ProxyInfo_t(const ProxyInfo_t&) = default;
    ProxyInfo_t& operator=(const ProxyInfo_t&) = default;

    // Exact, case-sensitive; any other text gives 0.
    static std::int32_t ModeFromString(const utf_string& text);
    // Any number other than 1, 2 or 3 gives "use_default".
    static utf_string ModeToString(std::int32_t mode);

    // Stores the URI unchanged; its log line hides a password written into it.
    void setUri(const utf_string& uri);
    // "https://" + host + ":" + port, both trimmed, an IPv6 host (after any
    // user-info) bracketed; a blank host or port clears the URI and returns
    // false.
    bool setUri(const utf_string& host, const utf_string& port);
    bool setUri(const utf_string& host, int port);

    std::int32_t GetMode() const { return m_mode; }
    void SetMode(std::int32_t mode) { m_mode = mode; }
    const utf_string& GetUri() const { return m_uri; }
    const std::shared_ptr<ywCore::credential>& GetCredential() const { return m_credential; }
    void SetCredential(std::shared_ptr<ywCore::credential> credential) {
        m_credential = std::move(credential);
    }

    // One line for logs, without the password (also none written into the URI).
    utf_string ToString() const;

    // From the "httpproxy" section: "accessType", "uri", "username" and the
    // stored form of "password". A non-numeric "accessType" throws
    // boost::bad_lexical_cast.
    static ProxyInfo_t LoadFromXmlParameters(CXmlParameters::XmlParameters_t& section);

private:
    std::int32_t m_mode = disabled;
    utf_string m_uri;
    std::shared_ptr<ywCore::credential> m_credential;
};

}  // namespace ywAsyncRpcCommon
