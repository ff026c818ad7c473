#pragma once
// What the REST requests and the credential test share: the result code of
// a failed call, the API path on the server and the trimming of the server
// and port texts the user typed.
#include <boost/algorithm/string/trim.hpp>
#include <cctype>

#include "core/base/types.h"

namespace ProvisionClientLib {
namespace rest {

constexpr DWORD kFailed = 0xFFFFFFFF;
constexpr const char* kApiPath = "/zorvik/agentmanagement/api/";

// Without the characters of the C library's white-space test at both ends.
inline utf_string Trimmed(const utf_string& text) {
    return boost::algorithm::trim_copy_if(
        text, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace rest
}  // namespace ProvisionClientLib
