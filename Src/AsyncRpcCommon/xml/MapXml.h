#pragma once
// The XML configuration document: a tree of elements whose names compare
// without regard to case, with the name of its root element, read from and
// written to a file.
#include <iosfwd>

#include "core/base/types.h"
#include "core/settings/XmlParameters.h"

namespace ywAsyncRpcCommon {

class CMapXml {
public:
    using tree_t = ywCore::XmlTree_t;

    CMapXml() = default;
    explicit CMapXml(utf_string rootName) : m_rootName(std::move(rootName)) {}
    virtual ~CMapXml() = default;

    // Empty for a new document until a file is loaded or a name is given.
    const utf_string& GetRootName() const { return m_rootName; }
    void SetRootName(const utf_string& name) { m_rootName = name; }
    tree_t& GetTree() { return m_tree; }
    const tree_t& GetTree() const { return m_tree; }

    // Parses the file into the tree; the first top-level element's name
    // becomes the root name, and the white-space text of elements with
    // children is dropped. False, with `error` filled and the document
    // unchanged, for a file that cannot be read or parsed or that holds no
    // element.
    bool LoadXmlFile(const utf_string& path, utf_string& error);
    // Reads the file and parses it with the parser flags into the tree, whose
    // first top-level entry (a comment the flags keep included) names the
    // root; with the trim flag, the white-space-only text of every named
    // node with children is emptied. False when the file cannot be read
    // (error left as it was), does not parse (error = the parser's message,
    // document unchanged) or holds nothing.
    bool LoadXml(const utf_string& path, utf_string& error);
    // Boost property tree XML reader flags for LoadXml: 1 keeps text pieces
    // apart, 2 drops comments, 4 trims white space. 0 at first.
    void SetParserFlags(int flags) { m_parserFlags = flags; }
    int GetParserFlags() const { return m_parserFlags; }
    // Whether LoadXml empties white-space text of parents; true at first.
    void SetTrim(bool trim) { m_trim = trim; }
    // Writes the document over the file through a temporary file in the same
    // folder (flushed, given the replaced file's mode, renamed), so a failure
    // or a crash leaves the old file whole. False with `error` filled.
    bool SaveXmlFile(const utf_string& path, utf_string& error) const;

    // Below the root element (created when missing, its text emptied), the
    // section element and below it the key element are found or created; the
    // key element's text becomes the value.
    void SetValue(const utf_string& section, const utf_string& key, const utf_string& value);
    // The key element below the given element, found or created, gets the
    // value; returns it.
    tree_t& SetChildValue(tree_t& element, const utf_string& key, const utf_string& value);
    // The first element at the dotted path from the top of the document, or
    // null.
    tree_t* FindChild(const utf_string& path);
    const tree_t* FindChild(const utf_string& path) const;

    // The XML declaration and the elements, as SaveXmlFile writes them.
    void Write(std::ostream& out) const;

private:
    bool m_trim = true;
    int m_parserFlags = 0;
    utf_string m_rootName;
    tree_t m_tree;
};

}  // namespace ywAsyncRpcCommon
