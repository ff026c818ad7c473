#include "AsyncRpcCommon/exchange/QueueManifest.h"

#include "core/settings/XmlParameters.h"

namespace ywAsyncRpcCommon {

namespace {

using ywCore::XmlTree_t;

// The child of that name (in any letter case), added when missing. Keys are
// element names as they stand: a "." in a key is no path separator.
XmlTree_t& Child(XmlTree_t& parent, const utf_string& name) {
    const auto it = parent.find(name);
    if (it != parent.not_found()) return it->second;
    return parent.push_back(XmlTree_t::value_type(name, XmlTree_t()))->second;
}

void PutSection(XmlTree_t& root, const utf_string& name, const param_map_t& entries) {
    XmlTree_t& section = Child(root, name);
    section.data().clear();
    for (const auto& entry : entries) Child(section, entry.first).data() = entry.second;
}

}  // namespace

utf_string QueueManifest_t::ToXml() const {
    ywCore::TXmlParameters document(manifest::kRoot);
    XmlTree_t& root = Child(document.GetTree(), manifest::kRoot);
    Child(root, manifest::kVer).data() = ver;
    PutSection(root, manifest::kSession, session);
    PutSection(root, manifest::kData, data);
    return document.SaveToText();
}

std::pair<bool, bool> QueueManifest_t::FromXml(const utf_string& text) {
    if (text.empty()) return {false, false};
    ywCore::TXmlParameters document;
    if (!document.LoadFromText(text)) return {false, false};
    const utf_string root = manifest::kRoot;
    if (!document.GetElement(root)) return {false, false};
    utf_string version;
    if (document.GetValue(root, manifest::kVer, version)) ver = version;
    const bool hasSession = document.GetSection(root + "." + manifest::kSession, session);
    const bool hasData = document.GetSection(root + "." + manifest::kData, data);
    return {hasSession, hasData};
}

}  // namespace ywAsyncRpcCommon
