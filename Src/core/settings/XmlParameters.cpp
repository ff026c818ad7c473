#include "core/settings/XmlParameters.h"

#include <algorithm>
#include <boost/property_tree/xml_parser.hpp>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/Limits.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/settings/XmlReader.h"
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

// Builds the tree the property tree's own XML reader would build for the
// same text and flags: attributes under "<xmlattr>", comments under
// "<xmlcomment>", text appended to the element's data or, with
// kNoConcatText, each run under "<xmltext>".
class TreeBuilder final : public XmlEvents {
public:
    TreeBuilder(XmlTree_t& root, int flags) : m_flags(flags) { m_path.push_back(&root); }

    void StartElement(std::string_view name) override {
        XmlTree_t& parent = *m_path.back();
        m_path.push_back(
            &parent.push_back(XmlTree_t::value_type(utf_string(name), XmlTree_t()))->second);
        m_attributes = nullptr;
    }

    void Attribute(std::string_view name, std::string_view value) override {
        if (m_attributes == nullptr) {
            m_attributes = &m_path.back()
                                ->push_back(XmlTree_t::value_type(kXmlAttributeKey, XmlTree_t()))
                                ->second;
        }
        m_attributes->push_back(
            XmlTree_t::value_type(utf_string(name), XmlTree_t(utf_string(value))));
    }

    void EndElement() override { m_path.pop_back(); }

    void Text(std::string_view text) override {
        XmlTree_t& node = *m_path.back();
        if ((m_flags & kNoConcatText) != 0) {
            node.push_back(XmlTree_t::value_type("<xmltext>", XmlTree_t(utf_string(text))));
        } else {
            node.data().append(text);
        }
    }

    void OwnedText(std::string&& text) override {
        XmlTree_t& node = *m_path.back();
        if ((m_flags & kNoConcatText) != 0) {
            node.push_back(XmlTree_t::value_type("<xmltext>", XmlTree_t()))->second.data() =
                std::move(text);
        } else if (node.data().empty()) {
            node.data() = std::move(text);
        } else {
            node.data().append(text);
        }
    }

    void Comment(std::string_view text) override {
        m_path.back()->push_back(
            XmlTree_t::value_type("<xmlcomment>", XmlTree_t(utf_string(text))));
    }

private:
    const int m_flags;
    // The root tree, then the open elements, innermost last.
    std::vector<XmlTree_t*> m_path;
    XmlTree_t* m_attributes = nullptr;
};

}  // namespace

void RequireWritableDepth(const utf_string& path) {
    const auto parts = static_cast<std::size_t>(std::count(path.begin(), path.end(), '.')) + 1;
    if (parts > kMaxXmlDepth) ThrowTooDeep();
}

namespace {
// An element name of ASCII letters, "_" and bytes of 0x80 or above, followed
// by those, ASCII digits, "-" and, where allowed, ".".
bool IsElementNameText(const utf_string& name, bool dotAllowed) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool startByte =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
        const bool laterByte = (c >= '0' && c <= '9') || c == '-' || (dotAllowed && c == '.');
        if (!startByte && (i == 0 || !laterByte)) return false;
    }
    return true;
}
}  // namespace

bool IsMapKeyElementName(const utf_string& key) {
    return IsElementNameText(key, false);
}

bool IsXmlElementName(const utf_string& name) {
    return IsElementNameText(name, true);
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
    XmlTree_t tree;
    TreeBuilder builder(tree, flags);
    ReadXml(text, flags, builder);
    return tree;
}

XmlTree_t Parse(std::istream& in, int flags) {
    return Parse(utf_string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                 flags);
}

namespace {

// No XML reader can carry a NUL, this system's included: a document holding
// one could not even go from this system to itself.
void RequireNoNul(const XmlTree_t& tree, const utf_string& key) {
    if (tree.data().find('\0') != utf_string::npos) {
        throw w32_exception(
            "value of key [" + key + "] holds a NUL character, which XML cannot carry",
            kErrorMalformed);
    }
    for (const auto& child : tree) RequireNoNul(child.second, child.first);
}

}  // namespace

void Write(std::ostream& out, const XmlTree_t& tree) {
    RequireNoNul(tree, utf_string());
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
