#pragma once
// Certificate serial numbers as hexadecimal text.
#include "core/base/types.h"

namespace ywCore {

// A negative serial ("-" and the hexadecimal magnitude) becomes the lower-case
// hexadecimal of its two's-complement bytes, as many bytes as the magnitude
// was written with ("-01" gives "ff", "-0100" gives "ff00"); any other text
// comes back unchanged. Throws boost::algorithm::non_hex_input or
// not_enough_input for a magnitude that is not whole hexadecimal bytes.
utf_string ConvertNegativeSerial(const utf_string& serial);

}  // namespace ywCore
