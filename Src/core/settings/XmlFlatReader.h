#pragma once
// Reading the leaf elements below one root element straight from XML text,
// without building a tree: the str_map document of every message is read
// this way. What it takes from a document is what the tree path takes
// (XmlTextToMap with no parser flags).
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/types.h"
#include "core/text/lessiPred.h"

namespace ywCore {
namespace xml {

using FlatEntries_t = std::vector<std::pair<utf_string, utf_string>>;

// True when the names are equal ignoring the case of ASCII letters (names
// hold no NUL: the reader refuses one). Inline: readers test each element
// they meet against a few constant names.
inline bool SameElementName(std::string_view name, std::string_view expected) noexcept {
    if (name.size() != expected.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (zv::string::AsciiLower(static_cast<unsigned char>(name[i])) !=
            zv::string::AsciiLower(static_cast<unsigned char>(expected[i]))) {
            return false;
        }
    }
    return true;
}

// Reads the text (ReadXml, no flags; its errors pass on) and appends, in
// document order, name and text of each child of the top-level element named
// `root` (in any letter case) that holds text only: children with elements,
// attributes or comments of their own are skipped. False when there is no
// such top-level element.
bool ReadFlatDocument(const utf_string& text, std::string_view root, FlatEntries_t& entries);

}  // namespace xml
}  // namespace ywCore
