#pragma once
// The XML parameter documents that the agent's readers use, and the
// conversions between a property map and its XML form.
#include <cstdint>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/base/types.h"
#include "core/settings/XmlParameters.h"

namespace ywAsyncRpcCommon {

class CXmlParameters : public ywCore::TXmlParameters {
public:
    // The parameters of one section; keys compare without regard to case.
    using XmlParameters_t = param_map_t;

    using ywCore::TXmlParameters::TXmlParameters;

    // One element per entry below the root, written with one tab of
    // indentation and the encoding "utf-8"; the writer's errors pass on, and
    // a text longer than maxBytes throws w32_exception 27.
    static utf_string MapToXml(const CPropertyMap& map, const utf_string& root,
                               std::uint64_t maxBytes = UINT64_MAX);
    // Replaces the map with the leaf elements below root; false (map
    // unchanged, the error logged) for text that is not XML or has no root
    // element of that name. flags are the XML parser's (0: none).
    static bool XmlToMap(const utf_string& text, CPropertyMap& map, const utf_string& root,
                         int flags = 0);
};

}  // namespace ywAsyncRpcCommon
