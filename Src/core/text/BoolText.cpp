#include "core/text/BoolText.h"

#include <boost/algorithm/string/predicate.hpp>
#include <locale>

namespace ywCore {

bool ParseBoolText(const utf_string& text, bool defaultValue) noexcept {
    const std::locale& classic = std::locale::classic();
    for (const char* word : {"true", "yes", "1"}) {
        if (boost::algorithm::iequals(text, word, classic)) return true;
    }
    for (const char* word : {"false", "no", "0"}) {
        if (boost::algorithm::iequals(text, word, classic)) return false;
    }
    return defaultValue;
}

}  // namespace ywCore
