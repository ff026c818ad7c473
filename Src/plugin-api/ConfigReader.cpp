#include "plugin-api/ConfigReader.h"

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/settings/XmlParameters.h"

namespace zv {
namespace agent {

ConfigReader::ConfigReader(const ywAsyncRpcCommon::CMapXml& document) : m_document(document) {}

bool ConfigReader::GetSection(const std::string& section, Section& values) {
    const auto* element = m_document.FindChild("configuration." + section);
    if (element == nullptr) return false;
    // Element names compare without regard to case: of names that differ
    // only in case the last value counts.
    ywAsyncRpcCommon::param_map_t found;
    for (const auto& child : *element) {
        if (ywCore::xml::IsElementName(child.first)) found[child.first] = child.second.data();
    }
    if (found.empty()) return false;
    values.clear();
    values.insert(found.begin(), found.end());
    return true;
}

std::shared_ptr<ConfigReader::Section> ConfigReader::GetSection(const std::string& section) {
    auto values = std::make_shared<Section>();
    if (GetSection(section, *values)) m_cache.emplace(values.get(), values);
    return values;
}

}  // namespace agent
}  // namespace zv
