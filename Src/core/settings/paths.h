#pragma once
// Reading whole text files, and the path variables ("%MODULEPATH%") that
// configured paths may hold.
#include <map>

#include "core/base/types.h"

namespace ywCore {

// Orders keys as zv::string::lessiPred does: byte by byte after tolower of
// the "C" locale, as signed characters, up to the first zero; a prefix sorts
// first. Keys that differ only in case are one.
struct LookupKeyLess {
    bool operator()(const utf_string& left, const utf_string& right) const noexcept;
};

// Whole tokens ("%MODULEPATH%") to their replacement texts.
using LookupContainer_t = std::map<utf_string, utf_string, LookupKeyLess>;

// Reads the whole file and decodes it by its byte-order mark: UTF-8 (mark
// dropped), UTF-16 little- or big-endian (converted to UTF-8, zero units
// kept); without a mark the text ends at the first zero byte. False, with
// `text` empty and errno kept, when the file cannot be opened, measured or
// read. Throws the UTF conversion error for malformed UTF-16.
bool ReadFileAsString(const utf_string& path, utf_string& text);

// A new table holding "%MODULEPATH%" = the program directory.
LookupContainer_t GetWellknownPaths();

// Replaces every key of `variables` (in the table's order, ignoring case)
// in `path`. With `quoteValues`, a value that holds a space is inserted in
// double quotes.
utf_string ResolvePath(const utf_string& path, const LookupContainer_t& variables,
                       bool quoteValues);

}  // namespace ywCore
