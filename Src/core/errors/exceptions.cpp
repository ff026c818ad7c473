#include "core/errors/exceptions.h"

#include <cerrno>
#include <climits>
#include <sstream>
#include <system_error>

namespace ywCore {

utf_string GetErrorMessage(DWORD code) {
    // Wait results are mapped to the errno values that mean the same.
    std::int64_t number = static_cast<std::int64_t>(code);
    if (code == WAIT_TIMEOUT) {
        number = ETIMEDOUT;
    } else if (code == WAIT_FAILED) {
        number = EFAULT;
    }
    // A code outside the range of an errno value names no system error;
    // cutting it down to an int would name an unrelated one.
    if (number >= INT_MIN && number <= INT_MAX) {
        utf_string text = std::system_category().message(static_cast<int>(number));
        if (!text.empty()) return text;
    }
    std::ostringstream fallback;
    fallback << "Error Code: 0x" << std::hex << code << " (" << std::dec << code
             << "). Error Message: <unavailable>.";
    return fallback.str();
}

}  // namespace ywCore
