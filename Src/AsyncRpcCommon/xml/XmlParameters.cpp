#include "AsyncRpcCommon/xml/XmlParameters.h"

namespace ywAsyncRpcCommon {

utf_string CXmlParameters::MapToXml(const CPropertyMap& map, const utf_string& root,
                                    std::uint64_t maxBytes) {
    return ywCore::MapToXmlText(map, root, maxBytes);
}

bool CXmlParameters::XmlToMap(const utf_string& text, CPropertyMap& map, const utf_string& root,
                              int flags) {
    return ywCore::XmlTextToMap(text, map, root, flags);
}

}  // namespace ywAsyncRpcCommon
