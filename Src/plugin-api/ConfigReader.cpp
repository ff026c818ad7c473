#include "plugin-api/ConfigReader.h"

#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/xml/MapXml.h"

namespace zv {
namespace agent {

ConfigReader::ConfigReader(const ywAsyncRpcCommon::CMapXml& document) : m_document(document) {}

bool ConfigReader::GetSection(const std::string& section, Section& values) {
    ywAsyncRpcCommon::param_map_t found;
    if (!ywAsyncRpcCommon::ConfigUtility::ReadSection(m_document, section, found) ||
        found.empty()) {
        return false;
    }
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
