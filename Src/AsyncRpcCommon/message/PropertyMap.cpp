#include "AsyncRpcCommon/message/PropertyMap.h"

#include <string>

#include "core/settings/SecretFilter.h"
#include "core/text/BoolText.h"

namespace ywAsyncRpcCommon {

bool CPropertyMap::Get(const utf_string& key, utf_string& value) const {
    const auto found = m_map.find(key);
    if (found == m_map.end()) {
        value.clear();
        return false;
    }
    value = found->second;
    return true;
}

utf_string CPropertyMap::GetValue(const utf_string& key) const {
    const auto found = m_map.find(key);
    return found == m_map.end() ? utf_string() : found->second;
}

bool CPropertyMap::GetBool(const utf_string& key, bool defaultValue) const {
    const auto found = m_map.find(key);
    return found == m_map.end() ? defaultValue : ywCore::ParseBoolText(found->second, defaultValue);
}

PropertyFilter_t SecretPropertyFilter(const CPropertyMap& map) {
    return [messageType = map.GetValue("MessageType")](const utf_string& key) {
        return ywCore::IsSecretProperty(key, messageType);
    };
}

utf_string PrintPropertyMap(const CPropertyMap& map, const utf_string& prefix,
                            const utf_string& separator, PropertyFilter_t filter,
                            std::size_t maxKeys) {
    return PropertyMapToString(map, prefix, separator, filter, maxKeys);
}

utf_string PropertyMapToString(const CPropertyMap& map, const utf_string& prefix,
                               const utf_string& separator, const PropertyFilter_t& filter,
                               std::size_t maxKeys) {
    utf_string text;
    std::size_t printed = 0;
    // Both arms of the choice below are lvalues, so a value is not copied.
    const utf_string censored(kCensoredText);
    for (const auto& entry : map) {
        if (printed != 0) text += separator.empty() ? utf_string(" \n") : separator;
        if (!prefix.empty()) text += prefix + " ";
        text += "key=[" + entry.first + "], value=[";
        const utf_string& value = (filter && filter(entry.first)) ? censored : entry.second;
        if (value.size() > kMaxPrintedValueLength) {
            text += std::to_string(value.size()) + " length : too long to print";
        } else {
            text += value;
        }
        text += "]";
        if (++printed == maxKeys && printed < map.size()) {
            text += "... Printed [" + std::to_string(maxKeys) + "] of [" +
                    std::to_string(map.size()) + "] key(s)";
            break;
        }
    }
    return text;
}

}  // namespace ywAsyncRpcCommon
