#pragma once
// A reader of XML text that reports what it meets as events, in document
// order, without building anything itself. It keeps its own stack of open
// elements instead of recursing, so a deep document cannot overflow the
// thread's stack, and it enforces the bounds of core/base/Limits.h as each
// element opens: a consumer never sees more than kMaxXmlDepth levels or
// kMaxXmlElements entries.
//
// The tree parser (xml::Parse) builds its trees through it; a consumer that
// only needs a few values can implement the events itself and skip the tree.
#include <cstddef>
#include <string>
#include <string_view>

namespace ywCore {
namespace xml {

// Reader flags; the values are the property tree's XML parser flags, so the
// flags callers pass to xml::Parse reach the reader unchanged.
constexpr int kNoConcatText = 1;    // each text run an entry of its own
constexpr int kNoComments = 2;      // comments are not reported
constexpr int kTrimWhitespace = 4;  // text runs trimmed, inner white space condensed

// The events of one document. The views are valid during the call only.
class XmlEvents {
public:
    virtual ~XmlEvents() = default;

    // An element opens; its attributes follow, then its content, then
    // EndElement (also for an empty element).
    virtual void StartElement(std::string_view name) = 0;
    virtual void Attribute(std::string_view name, std::string_view value) = 0;
    virtual void EndElement() = 0;
    // A run of text, entities replaced, or the content of a CDATA section,
    // inside the innermost open element. With kTrimWhitespace a run of white
    // space alone is not reported.
    virtual void Text(std::string_view text) = 0;
    // The same for a long run that the reader decoded into a text of its
    // own, which the consumer may keep.
    virtual void OwnedText(std::string&& text) { Text(text); }
    // A comment, inside the innermost open element or at the top level
    // (depth 0); never called with kNoComments.
    virtual void Comment(std::string_view text) = 0;
};

// Reads the whole text and reports it. Throws the property tree's
// xml_parser_error for text that is not well formed (a NUL byte, an unclosed
// or mismatched element, an unknown entity, anything after the root element
// but white space, comments and instructions), w32_exception 22 for a
// document type declaration (no document of this system has one), and
// w32_exception 27 when elements nest deeper than kMaxXmlDepth or the
// document holds more than kMaxXmlElements entries. Events already reported
// stay reported. An empty text, or one of white space, comments and
// instructions alone, reports no element.
void ReadXml(std::string_view text, int flags, XmlEvents& events);

}  // namespace xml
}  // namespace ywCore
