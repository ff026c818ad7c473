#pragma once
// Reads the sections of a plug-in's configuration document.
#include <map>
#include <memory>
#include <string>

namespace ywAsyncRpcCommon {
class CMapXml;
}  // namespace ywAsyncRpcCommon

namespace zv {
namespace agent {

class ConfigReader {
public:
    using Section = std::map<std::string, std::string>;

    explicit ConfigReader(const ywAsyncRpcCommon::CMapXml& document);

    // The element children of "configuration.<section>" into the map (then
    // cleared first); false, the map unchanged, when there are none.
    bool GetSection(const std::string& section, Section& values);
    // A new map of the section (empty when it has none), kept by the reader.
    std::shared_ptr<Section> GetSection(const std::string& section);

private:
    const ywAsyncRpcCommon::CMapXml& m_document;
    std::map<const void*, std::shared_ptr<Section>> m_cache;
};

}  // namespace agent
}  // namespace zv
