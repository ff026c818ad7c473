#include "core/text/serial.h"

#include <algorithm>
#include <boost/algorithm/hex.hpp>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <iterator>
#include <locale>
#include <string>

#include "core/logging/logsite.h"

namespace ywCore {

utf_string ConvertNegativeSerial(const utf_string& serial) {
    std::string work = boost::algorithm::trim_copy(serial, std::locale());
    if (work.empty()) {
        YW_LOG_VERBOSE << "serial number is empty.";
        return serial;
    }
    if (work[0] != '-') {
        YW_LOG_VERBOSE << "serial number doesn't need convertion.";
        return serial;
    }
    YW_LOG_VERBOSE << "serial number is negative [" << work << "]. Applying XOR-F.";

    work.erase(std::remove(work.begin(), work.end(), '-'), work.end());
    std::string bytes;
    boost::algorithm::unhex(work.begin(), work.end(), std::back_inserter(bytes));

    for (char& b : bytes) b = static_cast<char>(0xFF - static_cast<unsigned char>(b));
    // Add one, the carry running from the last byte towards the first. A
    // magnitude of zero carries out of every byte and gives zero again.
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
        const unsigned char value = static_cast<unsigned char>(*it);
        if (value != 0xFF) {
            *it = static_cast<char>(value + 1);
            break;
        }
        *it = 0;
    }

    static const char kDigits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(bytes.size() * 2);
    for (char b : bytes) {
        const unsigned char value = static_cast<unsigned char>(b);
        result += kDigits[value >> 4];
        result += kDigits[value & 0x0F];
    }
    YW_LOG_VERBOSE << "serial numer [" << work << "] converted to [" << result
                   << "] to avoid negative value.";
    return boost::algorithm::to_lower_copy(result, std::locale());
}

}  // namespace ywCore
