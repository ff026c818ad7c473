#include "AsyncRpcCommon/xml/MapXml.h"

#include <boost/property_tree/detail/xml_parser_error.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <ostream>

#include "core/errors/ExceptionGuard.h"
#include "core/host/InputFile.h"
#include "core/host/ReplaceFile.h"
#include "core/settings/paths.h"

namespace ywAsyncRpcCommon {

namespace {

// The child of that exact name (compared without regard to case), added
// with empty text when missing. Names are not split at dots.
CMapXml::tree_t& FindOrAddChild(CMapXml::tree_t& parent, const utf_string& name) {
    const auto found = parent.find(name);
    if (found != parent.not_found()) return parent.to_iterator(found)->second;
    return parent.push_back(CMapXml::tree_t::value_type(name, CMapXml::tree_t()))->second;
}

bool IsXmlWhitespaceOnly(const utf_string& text) {
    return text.find_first_not_of(" \t\n\v\f\r") == utf_string::npos;
}

// Empties the white-space-only text of every named node that has children,
// descending only into such nodes.
void TrimWhitespaceOfParents(CMapXml::tree_t& tree) {
    for (auto& child : tree) {
        if (child.first.empty() || child.second.empty()) continue;
        if (IsXmlWhitespaceOnly(child.second.data())) child.second.data().clear();
        TrimWhitespaceOfParents(child.second);
    }
}

}  // namespace

bool CMapXml::LoadXml(const utf_string& path, utf_string& error) {
    se_exception_initializer guard;
    try {
        utf_string text;
        if (!ywCore::ReadFileAsString(path, text)) return false;

        se_exception_initializer parseGuard;
        bool parsed = false;
        try {
            tree_t tree = ywCore::xml::Parse(text, m_parserFlags);
            m_tree.swap(tree);
            parsed = true;
        }
        YW_GUARD_CATCH(parseGuard)
        if (!parsed) {
            error = parseGuard.GetErrorText();
            return false;
        }

        if (m_tree.empty()) return false;
        m_rootName = m_tree.begin()->first;
        if (m_trim) TrimWhitespaceOfParents(m_tree);
        return true;
    }
    YW_GUARD_CATCH(guard)
    error = guard.GetErrorText();
    return false;
}

bool CMapXml::LoadXmlFile(const utf_string& path, utf_string& error) {
    error.clear();
    ywCore::InputFile in(path);
    if (!in.is_open()) {
        error = "cannot open [" + path + "]: " + std::strerror(errno);
        return false;
    }
    try {
        tree_t tree = ywCore::xml::Parse(in, 0);
        utf_string rootName;
        if (!ywCore::xml::FirstElementName(tree, rootName)) {
            error = "no element in [" + path + "]";
            return false;
        }
        ywCore::xml::DropWhitespaceTextOfParents(tree);
        m_tree.swap(tree);
        m_rootName = rootName;
        return true;
    } catch (const boost::property_tree::xml_parser::xml_parser_error& e) {
        // Where the text breaks the rules, for the person who edits it.
        error = "line " + std::to_string(e.line()) + ": " + e.message();
    } catch (const std::exception& e) {
        error = e.what();
    }
    return false;
}

bool CMapXml::SaveXmlFile(const utf_string& path, utf_string& error) const {
    error.clear();
    utf_string text;
    try {
        text = ywCore::xml::Write(m_tree);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return ywCore::ReplaceFileContent(path, text, error) == 0;
}

void CMapXml::SetValue(const utf_string& section, const utf_string& key, const utf_string& value) {
    tree_t& root = FindOrAddChild(m_tree, m_rootName);
    root.data().clear();
    SetChildValue(FindOrAddChild(root, section), key, value);
}

CMapXml::tree_t& CMapXml::SetChildValue(tree_t& element, const utf_string& key,
                                        const utf_string& value) {
    tree_t& child = FindOrAddChild(element, key);
    child.data() = value;
    return child;
}

CMapXml::tree_t* CMapXml::FindChild(const utf_string& path) {
    auto child = m_tree.get_child_optional(ywCore::xml::Path(path));
    return child ? &*child : nullptr;
}

const CMapXml::tree_t* CMapXml::FindChild(const utf_string& path) const {
    auto child = m_tree.get_child_optional(ywCore::xml::Path(path));
    return child ? &*child : nullptr;
}

void CMapXml::Write(std::ostream& out) const {
    ywCore::xml::Write(out, m_tree);
}

}  // namespace ywAsyncRpcCommon
