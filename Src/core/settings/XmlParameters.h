#pragma once
// XML documents of parameters: a tree of elements whose names compare without
// regard to letter case, addressed by paths with "." between the names.
// Attributes live under the key "<xmlattr>". Text is written with one tab of
// indentation per level and the encoding name "utf-8".
//
// This header brings in the property tree itself; the XML parser and writer
// stay in the source file.
#include <boost/optional/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <utility>
#include <vector>

#include "core/base/types.h"
#include "core/errors/ExceptionGuard.h"
#include "core/settings/XmlFlatReader.h"
#include "core/settings/XmlWriter.h"
#include "core/text/lessiPred.h"

namespace ywCore {

using XmlTree_t = boost::property_tree::basic_ptree<utf_string, utf_string, zv::string::lessiPred>;
// The parameters of one section: element name to element text.
using XmlSectionMap_t = std::map<utf_string, utf_string, zv::string::lessiPred>;

constexpr const utf_char* kXmlAttributeKey = "<xmlattr>";

namespace xml {

// A dotted path ("section.key") into a tree.
inline XmlTree_t::path_type Path(const utf_string& dotted) {
    return XmlTree_t::path_type(dotted, '.');
}

// True for the names of elements; false for the parser's entries of
// attributes, comments and mixed text ("<xmlattr>", "<xmlcomment>", ...).
bool IsElementName(const utf_string& name);
bool HasChildElements(const XmlTree_t& node);

// Parses XML text with the property tree's XML parser flags (0: none) into
// a new tree of the shape the property tree's own reader gives, through
// ReadXml (core/settings/XmlReader.h), which states what is refused: the
// parser's error for text that is not well formed, w32_exception 22 for a
// document type declaration, 27 past kMaxXmlDepth or kMaxXmlElements
// (core/base/Limits.h), checked as the tree grows.
XmlTree_t Parse(const utf_string& text, int flags = 0);
XmlTree_t Parse(std::istream& in, int flags = 0);

// The XML declaration (version "1.0", encoding "utf-8"), a line feed, then
// the elements, one tab of indentation per level. Values are written byte for
// byte with "&", "<", ">", '"' and "'" escaped; a value holding a NUL throws
// w32_exception 22 naming its key.
utf_string Write(const XmlTree_t& tree);
void Write(std::ostream& out, const XmlTree_t& tree);

// Clears the text of every element that has child elements and whose text is
// only white space (the indentation the writer put between them).
void DropWhitespaceTextOfParents(XmlTree_t& tree);

// The name of the first top-level element; false when the tree has none.
bool FirstElementName(const XmlTree_t& tree, utf_string& name);

// Throws w32_exception 27 when the dotted path names elements nested deeper
// than kMaxXmlDepth.
void RequireWritableDepth(const utf_string& path);

// True for a map key that can be written as one element name: not empty, the
// first byte an ASCII letter, "_" or a byte of 0x80 or above, the others
// those or ASCII digits or "-". "." is refused although XML allows it: the
// tree's paths split at it and would nest the value.
bool IsMapKeyElementName(const utf_string& key);

// The same, with "." allowed after the first byte, as XML allows it: for
// names that are written as one element without going through a tree path
// (the data properties of an exchange manifest).
bool IsXmlElementName(const utf_string& name);

// True when IsMapKeyElementName accepts the key; otherwise logs the error
// line "key [" + key + "] is not a valid element name, skipped".
bool CheckMapKey(const utf_string& key);

// Puts the value at root + "." + key; a key that CheckMapKey refuses is
// skipped.
void PutMapEntry(XmlTree_t& tree, const utf_string& root, const utf_string& key,
                 const utf_string& value);

// True when every key of the map sorts strictly after the one before it
// under lessiPred.
template <class Map>
bool IsInLessiOrder(const Map& map) {
    const zv::string::lessiPred less;
    const utf_string* previous = nullptr;
    for (const auto& entry : map) {
        if (previous != nullptr && !less(*previous, entry.first)) return false;
        previous = &entry.first;
    }
    return true;
}

}  // namespace xml

class TXmlParameters {
public:
    TXmlParameters() = default;
    explicit TXmlParameters(utf_string rootName) : m_rootName(std::move(rootName)) {}
    virtual ~TXmlParameters() = default;

    TXmlParameters(const TXmlParameters&) = default;
    TXmlParameters& operator=(const TXmlParameters&) = default;

    const utf_string& GetRootName() const { return m_rootName; }
    void SetRootName(const utf_string& name) { m_rootName = name; }

    XmlTree_t& GetTree() { return m_tree; }
    const XmlTree_t& GetTree() const { return m_tree; }

    // Creates the missing elements of the path; an existing element of the
    // same name (in any letter case) gets the new text.
    void Put(const utf_string& path, const utf_string& value);
    // The element at the path, or none.
    boost::optional<XmlTree_t&> GetElement(const utf_string& path);
    boost::optional<const XmlTree_t&> GetElement(const utf_string& path) const;
    // The text of the element section + "." + key; false when it is missing.
    bool GetValue(const utf_string& section, const utf_string& key, utf_string& value) const;
    // Stores the text of every child element of the section (insert or
    // overwrite); true when at least one was stored.
    bool GetSection(const utf_string& section, XmlSectionMap_t& values) const;

    // Parses the text (no parser flags) inside an exception guard. False for
    // text that is not XML or has no element; the tree is then unchanged.
    // Otherwise the first element's name becomes the root name and the
    // white-space text of elements with children is dropped.
    bool LoadFromText(const utf_string& text);
    utf_string SaveToText() const;

    // The XML form of a map of texts (a property map): see MapToXmlText.
    template <class Map>
    static utf_string ToXml(const Map& map, const utf_string& root);
    // Reads a map back from its XML form: see XmlTextToMap. flags are the
    // XML parser's (0: none).
    template <class Map>
    static bool FromXml(const utf_string& text, Map& map, const utf_string& root, int flags = 0);

private:
    utf_string m_rootName;
    XmlTree_t m_tree;
};

// The document of a map: one element per entry at the path root + "." + key,
// holding the value, in the map's order. A key that cannot be an element name
// of its own (xml::IsMapKeyElementName) is skipped with an error line and the
// rest is written. An empty map, or one whose keys are all skipped, is no
// document: empty text (the declaration alone no reader accepts). Works for
// any map of texts to texts. A root path nesting deeper than kMaxXmlDepth
// throws w32_exception 27, a value holding a NUL w32_exception 22, a
// document longer than maxBytes w32_exception 27 (xml::ThrowTooLarge).
template <class Map>
utf_string MapToXmlText(const Map& map, const utf_string& root,
                        std::uint64_t maxBytes = UINT64_MAX) {
    // Written straight into the text, with the tree writer's bytes, when the
    // tree would be one root element holding one leaf per entry in the map's
    // order: keys strictly ascending under lessiPred (none two that the tree
    // would merge into one element) and a root that is one name. The bound
    // is checked before each entry is written.
    if (xml::IsFlatRootName(root) && xml::IsInLessiOrder(map)) {
        // Measured first, so that the text is made at its whole size at
        // once: a large value is copied into it once, never moved again.
        std::vector<std::size_t> lengths;
        lengths.reserve(map.size());
        std::uint64_t total = 0;
        for (const auto& entry : map) {
            lengths.push_back(xml::LeafElementLength(1, entry.first, entry.second));
            total += lengths.back();
        }
        xml::FlatDocumentWriter document(root, maxBytes);
        document.Reserve(total);
        auto length = lengths.begin();
        for (const auto& entry : map) {
            if (xml::CheckMapKey(entry.first)) document.Add(entry.first, entry.second, *length);
            ++length;
        }
        return document.Finish();
    }
    XmlTree_t tree;
    for (const auto& entry : map) xml::PutMapEntry(tree, root, entry.first, entry.second);
    utf_string text = tree.empty() ? utf_string() : xml::Write(tree);
    if (text.size() > maxBytes) xml::ThrowTooLarge(maxBytes);
    return text;
}

// Replaces the content of the map with the leaf elements below the element at
// the path root: name to text, unchanged; elements with children or
// attributes are skipped, and a name met twice keeps the later text. On any
// failure (text that is not XML, no element at root) the guard logs it, the
// map stays as it was and the result is false. The map type needs
// operator[] and swap.
template <class Map>
bool XmlTextToMap(const utf_string& text, Map& map, const utf_string& root, int flags = 0) {
    se_exception_initializer guard;
    try {
        Map result;
        if (flags == 0 && xml::IsFlatRootName(root)) {
            // Read straight from the text: every message's str_map comes this
            // way, and it needs neither a tree nor its nodes.
            xml::FlatEntries_t entries;
            if (!xml::ReadFlatDocument(text, root, entries)) {
                // What the tree's look-up of a missing root throws.
                throw boost::property_tree::ptree_bad_path("No such node", xml::Path(root));
            }
            for (auto& entry : entries) result[entry.first] = std::move(entry.second);
        } else {
            const XmlTree_t tree = xml::Parse(text, flags);
            for (const auto& child : tree.get_child(xml::Path(root))) {
                if (!xml::IsElementName(child.first) || !child.second.empty()) continue;
                result[child.first] = child.second.data();
            }
        }
        map.swap(result);
        return true;
    } catch (...) {
        // The source the failure reports is fixed: support reads it in logs.
        guard.HandleCurrentException("Src/ywcore/TXmlParameters", 87);
    }
    return false;
}

// The XML form of a property map under TXmlParameters' name; the same
// conversion as MapToXmlText and XmlTextToMap.
template <class Map>
utf_string TXmlParameters::ToXml(const Map& map, const utf_string& root) {
    return MapToXmlText(map, root);
}

template <class Map>
bool TXmlParameters::FromXml(const utf_string& text, Map& map, const utf_string& root, int flags) {
    return XmlTextToMap(text, map, root, flags);
}

}  // namespace ywCore
