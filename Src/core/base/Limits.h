#pragma once
// Bounds on what a file, a peer or a message can make the core library
// build. Passing one is an error with code 27 whose text names the bound,
// never a silent cut. They are fixed, not configuration settings.
#include <cstddef>

namespace ywCore {

// XML documents: the deepest nesting of elements that is parsed or written.
// The tree (copies, destruction) and the writer recurse once per level, so a
// deeper document (a few kilobytes of gzip from a peer unpack to one) would
// overflow the stack; the reader checks it as each element opens. Parameter documents and property maps nest a few levels.
constexpr std::size_t kMaxXmlDepth = 256;

// XML documents: the most entries one document may put into a tree
// (elements, attributes, and comments or text runs where they are kept).
// Each costs about 300 bytes of tree however short its text (a four-byte
// "<a/>"), so the bound, not the size of the text, limits what a refused
// document costs while it is read: about 80 MiB. Property maps and manifests
// hold a few hundred.
constexpr std::size_t kMaxXmlElements = 256 * 1024;

// JSON documents: the deepest nesting of arrays and objects that is parsed.
// RapidJSON's reader, its writer and the release of a document recurse once
// per level, so a peer's text of a few hundred kilobytes of brackets would
// overflow the stack; the reader checks it as each array or object opens.
constexpr std::size_t kMaxJsonDepth = 256;

// The error code of input that passes a bound.
constexpr unsigned long kErrorTooLarge = 27;
// The error code of input in a form this system does not accept.
constexpr unsigned long kErrorMalformed = 22;

}  // namespace ywCore
