#pragma once
// A JSON number's text, as the JSON reader has checked it, made into the
// value a document holds: integers that fit 32 or 64 bits as such, every
// other number as the double nearest to its text. The reader's own
// conversion of a fraction or exponent can be a unit in the last place off
// (and its exact one misreads some long runs of zeros), so a number written
// back would not be the number that came.
#include <cstddef>
#include <cstdint>

namespace ywCore {

struct JsonNumber {
    enum class Kind { Int, Uint, Int64, Uint64, Double };
    Kind kind = Kind::Double;
    std::int64_t signedValue = 0;     // Int and Int64
    std::uint64_t unsignedValue = 0;  // Uint and Uint64
    double doubleValue = 0;           // Double: may be infinite past the range
};

// The text is a JSON number (RFC 8259), not terminated; in the C locale
// whatever the process's locale is.
JsonNumber ReadJsonNumber(const char* text, std::size_t length);

}  // namespace ywCore
