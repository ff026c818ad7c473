#include "AsyncRpcCommon/exchange/QueueManifest.h"

#include <string_view>

#include "core/settings/XmlParameters.h"
#include "core/settings/XmlWriter.h"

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

// True when a key is one the tree would not hold as a plain element: the
// names the parser files attributes, comments and text under ("<xmlattr>",
// ...) begin with "<".
bool HasParserEntryName(const param_map_t& entries) {
    for (const auto& entry : entries) {
        if (!ywCore::xml::IsElementName(entry.first)) return true;
    }
    return false;
}

void AppendSection(utf_string& out, std::string_view name, const param_map_t& entries) {
    if (entries.empty()) {
        ywCore::xml::AppendLeafElement(out, 1, name, utf_string());
        return;
    }
    ywCore::xml::AppendStartTag(out, 1, name);
    for (const auto& entry : entries) {
        ywCore::xml::AppendLeafElement(out, 2, entry.first, entry.second);
    }
    ywCore::xml::AppendEndTag(out, 1, name);
}

// The manifest through a parameter tree and its writer: the general form,
// for keys that the direct form cannot write as the tree would.
utf_string TreeXml(const QueueManifest_t& source) {
    ywCore::TXmlParameters document(manifest::kRoot);
    XmlTree_t& root = Child(document.GetTree(), manifest::kRoot);
    Child(root, manifest::kVer).data() = source.ver;
    PutSection(root, manifest::kSession, source.session);
    PutSection(root, manifest::kData, source.data);
    return document.SaveToText();
}

}  // namespace

utf_string QueueManifest_t::ToXml() const {
    // One manifest is written per exchange: straight into the text, with the
    // bytes the tree writer gives (keys are unique under the maps' order, so
    // each is one element of its own).
    if (HasParserEntryName(session) || HasParserEntryName(data)) return TreeXml(*this);
    utf_string out = ywCore::xml::kDeclaration;
    out.reserve(512);
    ywCore::xml::AppendStartTag(out, 0, manifest::kRoot);
    ywCore::xml::AppendLeafElement(out, 1, manifest::kVer, ver);
    AppendSection(out, manifest::kSession, session);
    AppendSection(out, manifest::kData, data);
    ywCore::xml::AppendEndTag(out, 0, manifest::kRoot);
    return out;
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
