#include "jobengine/records/LogExcerpt.h"

namespace JobEngine {

std::string LogExcerpt(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    return text.substr(0, limit) + "... [" + std::to_string(text.size()) + " bytes in all]";
}

}  // namespace JobEngine
