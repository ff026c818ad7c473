#pragma once
// Writing small XML documents straight into a text, byte for byte as the
// property tree's writer does with the settings of XmlParameters.h (one tab
// of indentation per level, encoding "utf-8"): the exchange path writes a
// manifest per exchange and a str_map per message, where building a tree
// first costs more than the rest of the exchange.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/types.h"

namespace ywCore {
namespace xml {

// The first line of every document: the declaration and a line feed.
constexpr const utf_char* kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Appends the text escaped as the tree writer escapes element text: "&",
// "<", ">", the double quote and the apostrophe as entities, and a text made
// only of spaces with its first space as "&#32;". Nothing else changes.
void AppendEscapedText(utf_string& out, const utf_string& text);

// Appends an element without children, `depth` tabs deep, on a line of its
// own: "<name>" + escaped text + "</name>", or "<name/>" for empty text.
void AppendLeafElement(utf_string& out, std::size_t depth, std::string_view name,
                       const utf_string& text);
// The bytes AppendEscapedText and AppendLeafElement append, without writing
// them.
std::size_t EscapedTextLength(const utf_string& text);
std::size_t LeafElementLength(std::size_t depth, std::string_view name, const utf_string& text);
// Throws w32_exception 27 "the XML text exceeds the limit of [n] bytes".
[[noreturn]] void ThrowTooLarge(std::uint64_t maxBytes);

// Appends the opening or closing tag of an element with children, `depth`
// tabs deep, on a line of its own.
void AppendStartTag(utf_string& out, std::size_t depth, std::string_view name);
void AppendEndTag(utf_string& out, std::size_t depth, std::string_view name);

// Throws w32_exception 22 naming the key when the value holds a NUL, which
// no XML reader can carry, as the tree writer does.
void RequireNoNul(const utf_string& key, const utf_string& value);

// A document of one root element holding elements without children, one
// tab deep, as the tree writer writes a map (MapToXmlText): the declaration,
// then the root's start tag, the entries and its end tag; with no entry no
// document at all (empty text). Names are written as given: the caller
// passes names that are elements of their own, in document order, and a
// root for which IsFlatRootName holds. A value holding a NUL fails Finish
// (RequireNoNul, the first such key), after every entry was added. An entry
// that would make the finished document longer than maxBytes is refused
// before it is written (ThrowTooLarge).
class FlatDocumentWriter {
public:
    explicit FlatDocumentWriter(const utf_string& root, std::uint64_t maxBytes = UINT64_MAX);
    // Makes room for entries of that many bytes (LeafElementLength at depth
    // 1) at once: a large value is then copied into the document once and
    // never moved again as later entries follow. Past maxBytes it does
    // nothing, since such an entry is refused anyway.
    void Reserve(std::uint64_t entryBytes);
    void Add(const utf_string& name, const utf_string& text);
    // The same for an entry whose LeafElementLength at depth 1 is known.
    void Add(const utf_string& name, const utf_string& text, std::size_t leafLength);
    // The document; the writer is spent afterwards.
    utf_string Finish();

private:
    utf_string m_root;
    utf_string m_text;
    std::uint64_t m_maxBytes;
    bool m_hasEntries = false;
    // The first key whose value holds a NUL.
    bool m_hasNul = false;
    utf_string m_nulKey;
};

// True for a root path that the tree would hold as one element of that
// name: not empty, no "." (which nests), not a name the parser gives its
// entries of attributes, comments and text ("<...>").
bool IsFlatRootName(const utf_string& root);

}  // namespace xml
}  // namespace ywCore
