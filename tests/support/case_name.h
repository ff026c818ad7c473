#pragma once
// Names of the cases of a parameterised test, for INSTANTIATE_TEST_SUITE_P.
#include <cctype>
#include <string>

namespace zvtest {

// The case number and the letters and digits of its text.
template <class Info>
std::string CaseName(const Info& info, const char* text) {
    std::string name = "c" + std::to_string(info.index) + "_";
    for (const char* p = text; *p; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    }
    return name;
}

}  // namespace zvtest
