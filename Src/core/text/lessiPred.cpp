#include "core/text/lessiPred.h"

#include <cctype>

namespace zv {
namespace string {

namespace {

// <0, 0 or >0 as a sorts before, with or after b.
int CompareNoCase(const std::string& a, const std::string& b) noexcept {
    const char* pa = a.c_str();
    const char* pb = b.c_str();
    for (;; ++pa, ++pb) {
        if (*pa == '\0') return *pb == '\0' ? 0 : -1;
        if (*pb == '\0') return 1;
        const auto la = static_cast<signed char>(std::tolower(static_cast<unsigned char>(*pa)));
        const auto lb = static_cast<signed char>(std::tolower(static_cast<unsigned char>(*pb)));
        if (la != lb) return la < lb ? -1 : 1;
    }
}

}  // namespace

bool lessiPred::operator()(const std::string& a, const std::string& b) const noexcept {
    return CompareNoCase(a, b) < 0;
}

bool iequal(const std::string& a, const std::string& b) noexcept {
    return CompareNoCase(a, b) == 0;
}

}  // namespace string
}  // namespace zv
