#pragma once
// The key order of every text-keyed map that compares names without regard
// to letter case (property maps, parameter maps, XML element names).
#include <string>

namespace zv {
namespace string {

// The C library's tolower in the "C" locale, which this program never
// leaves: only 'A' to 'Z' change. Folding inline instead of calling tolower
// per byte keeps map look-ups on the exchange path cheap.
constexpr unsigned char AsciiLower(unsigned char c) noexcept {
    return static_cast<unsigned char>(c - 'A') < 26u ? static_cast<unsigned char>(c | 0x20) : c;
}

// <0, 0 or >0 as a sorts before, with or after b: bytes compared after
// lower-casing each (AsciiLower), as signed characters, up to the first NUL
// of each text; a prefix sorts first.
inline int CompareNoCase(const char* pa, const char* pb) noexcept {
    for (;; ++pa, ++pb) {
        const auto ca = static_cast<unsigned char>(*pa);
        const auto cb = static_cast<unsigned char>(*pb);
        if (ca == cb) {
            if (ca == 0) return 0;
            continue;
        }
        if (ca == 0) return -1;
        if (cb == 0) return 1;
        const auto la = static_cast<signed char>(AsciiLower(ca));
        const auto lb = static_cast<signed char>(AsciiLower(cb));
        if (la != lb) return la < lb ? -1 : 1;
    }
}

// Bytes compared after lower-casing each as tolower does in the "C" locale,
// as signed characters, up to the first NUL of each text; a prefix sorts
// first. Keys that differ only in letter case are therefore one key.
struct lessiPred {
    // Maps look names given as C texts up in place, without making a
    // std::string of each.
    using is_transparent = void;

    bool operator()(const std::string& a, const std::string& b) const noexcept {
        // A look-up ends on the key it finds, compared with itself byte for
        // byte: one memcmp settles that.
        if (a.size() == b.size() && a.compare(b) == 0) return false;
        return CompareNoCase(a.c_str(), b.c_str()) < 0;
    }
    bool operator()(const std::string& a, const char* b) const noexcept {
        return CompareNoCase(a.c_str(), b) < 0;
    }
    bool operator()(const char* a, const std::string& b) const noexcept {
        return CompareNoCase(a, b.c_str()) < 0;
    }
    bool operator()(const char* a, const char* b) const noexcept { return CompareNoCase(a, b) < 0; }
};

// True when the texts are equal under lessiPred.
inline bool iequal(const std::string& a, const std::string& b) noexcept {
    return CompareNoCase(a.c_str(), b.c_str()) == 0;
}

// True when the texts have the same length and their bytes are equal after
// AsciiLower; unlike iequal, bytes after a NUL count too.
inline bool EqualsIgnoringCase(const std::string& a, const std::string& b) noexcept {
    if (a.size() != b.size()) return false;
    // Ids are mostly compared with themselves, spelled alike.
    if (a.compare(b) == 0) return true;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(static_cast<unsigned char>(a[i])) !=
            AsciiLower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace string
}  // namespace zv
