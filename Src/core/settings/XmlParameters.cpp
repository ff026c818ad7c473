#include "core/settings/XmlParameters.h"

#include <boost/property_tree/xml_parser.hpp>
#include <sstream>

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

}  // namespace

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
    std::istringstream in(text);
    return Parse(in, flags);
}

XmlTree_t Parse(std::istream& in, int flags) {
    XmlTree_t tree;
    boost::property_tree::read_xml(in, tree, flags);
    return tree;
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
