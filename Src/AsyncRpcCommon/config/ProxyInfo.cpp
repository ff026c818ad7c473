#include "AsyncRpcCommon/config/ProxyInfo.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>
#include <sstream>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/logging/logsite.h"
#include "core/security/securestring.h"
#include "core/settings/CommandLineArgs.h"
#include "netsys/AddressList.h"

namespace ywAsyncRpcCommon {

namespace {

const char* const kModeNames[] = {"use_default", "use_auto_discovery", "disabled", "user_provided"};

utf_string ValueOf(const param_map_t& section, const utf_string& key) {
    const auto it = section.find(key);
    return it == section.end() ? utf_string() : it->second;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::int32_t ProxyInfo_t::ModeFromString(const utf_string& text) {
    for (std::int32_t mode = 0; mode < 4; ++mode) {
        if (text == kModeNames[mode]) return mode;
    }
    return use_default;
}

utf_string ProxyInfo_t::ModeToString(std::int32_t mode) {
    return (mode >= 1 && mode <= 3) ? kModeNames[mode] : kModeNames[0];
}

void ProxyInfo_t::setUri(const utf_string& uri) {
    m_uri = uri;
    YW_LOG_VERBOSE << "proxy uri [" << ywCore::ShowableUri(m_uri) << "]";
}

bool ProxyInfo_t::setUri(const utf_string& host, const utf_string& port) {
    utf_string name = boost::algorithm::trim_copy_if(host, &IsBlank);
    const utf_string number = boost::algorithm::trim_copy_if(port, &IsBlank);
    if (name.empty() || number.empty()) {
        m_uri.clear();
        YW_LOG_ERROR << "invalid proxy, proxy uri [" << ywCore::ShowableUri(m_uri)
                     << "], hostname [" << ywCore::ShowableUri(host) << "], port [" << port << "]";
        return false;
    }
    // Only the host after a user-info is judged and bracketed: the address
    // check logs what it is given, and a password must not reach it.
    const std::size_t at = name.rfind('@');
    const std::size_t hostStart = at == utf_string::npos ? 0 : at + 1;
    const utf_string hostPart = name.substr(hostStart);
    if (!hostPart.empty() && ywnetsys::DoesLookLikeIPv6(hostPart) && hostPart.front() != '[' &&
        hostPart.back() != ']') {
        name = name.substr(0, hostStart) + "[" + hostPart + "]";
    }
    m_uri = "https://" + name + ":" + number;
    YW_LOG_VERBOSE << "proxy uri [" << ywCore::ShowableUri(m_uri) << "], hostname ["
                   << ywCore::ShowableUri(host) << "], port [" << port << "]";
    return true;
}

bool ProxyInfo_t::setUri(const utf_string& host, int port) {
    return setUri(host, std::to_string(port));
}

utf_string ProxyInfo_t::ToString() const {
    std::ostringstream text;
    text << "Use Proxy flag [" << (m_mode != disabled ? 1 : 0) << "], hostname ["
         << ywCore::ShowableUri(m_uri) << "], mode [" << m_mode << "]";
    if (m_credential) {
        const utf_string domain = m_credential->GetDomain();
        if (!domain.empty()) text << ", domain [" << domain << "]";
        text << ", username [" << m_credential->GetUser() << "]";
    }
    return text.str();
}

ProxyInfo_t ProxyInfo_t::LoadFromXmlParameters(CXmlParameters::XmlParameters_t& section) {
    ProxyInfo_t proxy;
    const utf_string accessType = ValueOf(section, "accessType");
    proxy.m_mode = accessType.empty() ? static_cast<std::int32_t>(disabled)
                                      : boost::lexical_cast<std::int32_t>(accessType);
    proxy.setUri(ValueOf(section, "uri"));
    const utf_string user = ValueOf(section, "username");
    if (!user.empty()) {
        ywCore::securestring password =
            ywCore::securestring::FromBase64(ValueOf(section, "password"));
        auto credential = std::make_shared<ywCore::credential>(user.c_str(), password.c_str());
        password.clear();
        proxy.m_credential = std::move(credential);
    }
    YW_LOG_VERBOSE << "loaded proxy parameters: " << proxy.ToString();
    return proxy;
}

}  // namespace ywAsyncRpcCommon
