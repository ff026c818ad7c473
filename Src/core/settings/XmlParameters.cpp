#include "core/settings/XmlParameters.h"

#include <algorithm>
#include <boost/property_tree/xml_parser.hpp>
#include <iterator>
#include <sstream>
#include <string>

#include "core/base/Limits.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/settings/fileutils.h"

namespace ywCore {

namespace xml {

namespace {

bool IsWhitespaceOnly(const utf_string& text) {
    for (const char c : text) {
        if (!IsSpace(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

[[noreturn]] void ThrowTooDeep() {
    throw w32_exception(
        "XML nesting depth exceeds the limit of [" + std::to_string(kMaxXmlDepth) + "] levels",
        kErrorTooLarge);
}

bool StartsWith(const utf_string& text, std::size_t at, const char* prefix) {
    return text.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The position behind the end marker that follows `from`, or npos.
std::size_t After(const utf_string& text, std::size_t from, const char* marker) {
    const std::size_t found = text.find(marker, from);
    return found == utf_string::npos ? found : found + std::char_traits<char>::length(marker);
}

// Counts the nesting of elements without parsing, as the parser would meet
// it: comments, character data, instructions and declarations add no level,
// nor do empty elements. Throws as soon as the count passes the limit. Text
// that is not well formed stops the count; the parser then refuses it.
void RequireDepthWithinLimit(const utf_string& text) {
    std::size_t depth = 0;
    std::size_t at = 0;
    while ((at = text.find('<', at)) != utf_string::npos) {
        if (StartsWith(text, at, "<!--")) {
            at = After(text, at + 4, "-->");
        } else if (StartsWith(text, at, "<![CDATA[")) {
            at = After(text, at + 9, "]]>");
        } else if (StartsWith(text, at, "<?")) {
            at = After(text, at + 2, "?>");
        } else if (StartsWith(text, at, "<!")) {
            at = After(text, at + 2, ">");
        } else if (StartsWith(text, at, "</")) {
            if (depth > 0) --depth;
            at = After(text, at + 2, ">");
        } else {
            // A start tag: its end is the first '>' outside quoted values.
            char quote = 0;
            std::size_t end = at + 1;
            for (; end < text.size(); ++end) {
                const char c = text[end];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (end >= text.size()) return;
            if (text[end - 1] != '/' && ++depth > kMaxXmlDepth) ThrowTooDeep();
            at = end + 1;
        }
        if (at == utf_string::npos) return;
    }
}

}  // namespace

void RequireWritableDepth(const utf_string& path) {
    const auto parts = static_cast<std::size_t>(std::count(path.begin(), path.end(), '.')) + 1;
    if (parts > kMaxXmlDepth) ThrowTooDeep();
}

bool IsMapKeyElementName(const utf_string& key) {
    if (key.empty()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto c = static_cast<unsigned char>(key[i]);
        const bool startByte =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
        const bool laterByte = (c >= '0' && c <= '9') || c == '-';
        if (!startByte && (i == 0 || !laterByte)) return false;
    }
    return true;
}

bool CheckMapKey(const utf_string& key) {
    if (IsMapKeyElementName(key)) return true;
    YW_LOG_ERROR << "key [" << key << "] is not a valid element name, skipped";
    return false;
}

void PutMapEntry(XmlTree_t& tree, const utf_string& root, const utf_string& key,
                 const utf_string& value) {
    if (!CheckMapKey(key)) return;
    const utf_string path = root + "." + key;
    RequireWritableDepth(path);
    tree.put(Path(path), value);
}

bool IsElementName(const utf_string& name) {
    // The parser files attributes, comments and mixed text under names in
    // angle brackets, which no XML element can have.
    return name.empty() || name.front() != '<';
}

bool HasChildElements(const XmlTree_t& node) {
    for (const auto& child : node) {
        if (IsElementName(child.first)) return true;
    }
    return false;
}

XmlTree_t Parse(const utf_string& text, int flags) {
    RequireDepthWithinLimit(text);
    std::istringstream in(text);
    XmlTree_t tree;
    boost::property_tree::read_xml(in, tree, flags);
    return tree;
}

XmlTree_t Parse(std::istream& in, int flags) {
    return Parse(utf_string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                 flags);
}

void Write(std::ostream& out, const XmlTree_t& tree) {
    boost::property_tree::write_xml(
        out, tree, boost::property_tree::xml_writer_make_settings<utf_string>('\t', 1, "utf-8"));
}

utf_string Write(const XmlTree_t& tree) {
    std::ostringstream out;
    Write(out, tree);
    return out.str();
}

void DropWhitespaceTextOfParents(XmlTree_t& tree) {
    for (auto& child : tree) {
        if (!IsElementName(child.first)) continue;
        XmlTree_t& node = child.second;
        if (HasChildElements(node)) {
            if (IsWhitespaceOnly(node.data())) node.data().clear();
            DropWhitespaceTextOfParents(node);
        }
    }
}

bool FirstElementName(const XmlTree_t& tree, utf_string& name) {
    for (const auto& child : tree) {
        if (IsElementName(child.first)) {
            name = child.first;
            return true;
        }
    }
    return false;
}

}  // namespace xml

void TXmlParameters::Put(const utf_string& path, const utf_string& value) {
    m_tree.put(xml::Path(path), value);
}

boost::optional<XmlTree_t&> TXmlParameters::GetElement(const utf_string& path) {
    return m_tree.get_child_optional(xml::Path(path));
}

boost::optional<const XmlTree_t&> TXmlParameters::GetElement(const utf_string& path) const {
    return m_tree.get_child_optional(xml::Path(path));
}

bool TXmlParameters::GetValue(const utf_string& section, const utf_string& key,
                              utf_string& value) const {
    const auto element = GetElement(section + "." + key);
    if (!element) return false;
    value = element->data();
    return true;
}

bool TXmlParameters::GetSection(const utf_string& section, XmlSectionMap_t& values) const {
    const auto element = GetElement(section);
    if (!element) return false;
    bool stored = false;
    for (const auto& child : *element) {
        if (!xml::IsElementName(child.first)) continue;
        values[child.first] = child.second.data();
        stored = true;
    }
    return stored;
}

bool TXmlParameters::LoadFromText(const utf_string& text) {
    se_exception_initializer guard;
    try {
        XmlTree_t tree = xml::Parse(text, 0);
        utf_string rootName;
        if (!xml::FirstElementName(tree, rootName)) return false;
        xml::DropWhitespaceTextOfParents(tree);
        m_tree.swap(tree);
        m_rootName = rootName;
        return true;
    }
    YW_GUARD_CATCH(guard)
    return false;
}

utf_string TXmlParameters::SaveToText() const {
    return xml::Write(m_tree);
}

}  // namespace ywCore
