#pragma once
// The key order of every text-keyed map that compares names without regard
// to letter case (property maps, parameter maps, XML element names).
#include <string>

namespace zv {
namespace string {

// Bytes compared after lower-casing each with the C library's tolower, as
// signed characters, up to the first NUL of each text; a prefix sorts first.
// Keys that differ only in letter case are therefore one key.
struct lessiPred {
    bool operator()(const std::string& a, const std::string& b) const noexcept;
};

// True when the texts are equal under lessiPred.
bool iequal(const std::string& a, const std::string& b) noexcept;

}  // namespace string
}  // namespace zv
