#include "AsyncRpcCommon/exchange/QueueManifest.h"

#include <string_view>
#include <utility>

#include "core/errors/ExceptionGuard.h"
#include "core/settings/XmlFlatReader.h"
#include "core/settings/XmlParameters.h"
#include "core/settings/XmlReader.h"
#include "core/settings/XmlWriter.h"
#include "core/settings/fileutils.h"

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
        ywCore::xml::RequireNoNul(entry.first, entry.second);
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

// Moves the entries read into the manifest's map, replacing texts of the
// same names; an empty map takes them whole.
void Merge(param_map_t& target, param_map_t& read) {
    if (target.empty()) {
        target.swap(read);
        return;
    }
    for (auto& entry : read) target[entry.first] = std::move(entry.second);
}

bool IsWhitespaceOnly(const utf_string& text) {
    for (const char c : text) {
        if (!ywCore::IsSpace(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// What FromXml takes from a manifest, gathered while the text is read: the
// text of the first "ver" below "rpc" and the entries of the first "session"
// and "data" sections, each entry's text as the tree path gives it (the
// concatenated text of the element, dropped when it is white space around
// child elements).
class ManifestEvents final : public ywCore::xml::XmlEvents {
public:
    bool hasRoot = false;
    bool hasVer = false;
    utf_string ver;
    // Entries as the maps take them: a later entry of the same name
    // replaces the text of an earlier one.
    param_map_t session;
    param_map_t data;

    void StartElement(std::string_view name) override {
        ++m_depth;
        if (m_depth == 1) {
            m_inRoot = ywCore::xml::SameElementName(name, manifest::kRoot);
            hasRoot = hasRoot || m_inRoot;
            return;
        }
        if (!m_inRoot) return;
        if (m_depth == 2) {
            m_part = Part::kNone;
            if (!m_verSeen && ywCore::xml::SameElementName(name, manifest::kVer)) {
                m_part = Part::kVer;
                m_verSeen = true;
                StartText();
            } else if (!m_sessionSeen && ywCore::xml::SameElementName(name, manifest::kSession)) {
                m_part = Part::kSession;
                m_sessionSeen = true;
            } else if (!m_dataSeen && ywCore::xml::SameElementName(name, manifest::kData)) {
                m_part = Part::kData;
                m_dataSeen = true;
            }
        } else if (m_depth == 3) {
            if (m_part == Part::kVer) {
                m_hasChildElements = true;
            } else if (m_part != Part::kNone) {
                m_name.assign(name);
                StartText();
            }
        } else if (m_depth == 4 && IsSection()) {
            m_hasChildElements = true;
        }
    }

    void Attribute(std::string_view, std::string_view) override {}
    void Comment(std::string_view) override {}

    void Text(std::string_view text) override {
        if (!m_inRoot) return;
        if ((m_depth == 2 && m_part == Part::kVer) || (m_depth == 3 && IsSection())) {
            m_text.append(text);
        }
    }

    void EndElement() override {
        if (m_inRoot) {
            if (m_depth == 2 && m_part == Part::kVer) {
                ver = SettledText();
                hasVer = true;
            } else if (m_depth == 3 && IsSection()) {
                auto& entries = m_part == Part::kSession ? session : data;
                // Sections come in key order as ToXml writes them: an entry
                // behind the last one goes in at the end without a search.
                if (entries.empty() || entries.key_comp()(entries.rbegin()->first, m_name)) {
                    entries.emplace_hint(entries.end(), std::move(m_name), SettledText());
                } else {
                    entries[std::move(m_name)] = SettledText();
                }
            }
            if (m_depth == 2) m_part = Part::kNone;
        }
        if (m_depth == 1) m_inRoot = false;
        --m_depth;
    }

private:
    enum class Part { kNone, kVer, kSession, kData };

    bool IsSection() const { return m_part == Part::kSession || m_part == Part::kData; }

    void StartText() {
        m_text.clear();
        m_hasChildElements = false;
    }

    // White space between child elements is no text of the element.
    utf_string SettledText() {
        if (m_hasChildElements && IsWhitespaceOnly(m_text)) return utf_string();
        return std::move(m_text);
    }

    std::size_t m_depth = 0;
    bool m_inRoot = false;
    Part m_part = Part::kNone;
    bool m_verSeen = false;
    bool m_sessionSeen = false;
    bool m_dataSeen = false;
    utf_string m_name;
    utf_string m_text;
    bool m_hasChildElements = false;
};

}  // namespace

utf_string QueueManifest_t::ToXml() const {
    // One manifest is written per exchange: straight into the text, with the
    // bytes the tree writer gives (keys are unique under the maps' order, so
    // each is one element of its own), and its refusal of a value holding a
    // NUL.
    if (HasParserEntryName(session) || HasParserEntryName(data)) return TreeXml(*this);
    ywCore::xml::RequireNoNul(manifest::kVer, ver);
    utf_string out;
    out.reserve(512);
    out += ywCore::xml::kDeclaration;
    ywCore::xml::AppendStartTag(out, 0, manifest::kRoot);
    ywCore::xml::AppendLeafElement(out, 1, manifest::kVer, ver);
    AppendSection(out, manifest::kSession, session);
    AppendSection(out, manifest::kData, data);
    ywCore::xml::AppendEndTag(out, 0, manifest::kRoot);
    return out;
}

std::pair<bool, bool> QueueManifest_t::FromXml(const utf_string& text) {
    if (text.empty()) return {false, false};
    // Read straight from the text into the maps: a manifest is read per
    // exchange, and it needs neither a tree nor its nodes.
    ManifestEvents events;
    se_exception_initializer guard;
    try {
        ywCore::xml::ReadXml(text, 0, events);
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0 || !events.hasRoot) return {false, false};
    if (events.hasVer) ver = std::move(events.ver);
    const std::pair<bool, bool> found{!events.session.empty(), !events.data.empty()};
    Merge(session, events.session);
    Merge(data, events.data);
    return found;
}

}  // namespace ywAsyncRpcCommon
