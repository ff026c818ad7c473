#include "core/errors/ErrorText.h"

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <sstream>

namespace zv {
namespace {

template <class ErrorCode>
utf_string FormatErrorCode(const utf_string& prefix, const ErrorCode& code) {
    try {
        std::ostringstream text;
        if (!prefix.empty()) text << prefix << "; ";
        text << "errorcode:" << code.value() << ", category:" << code.category().name()
             << ", message:\"";
        utf_string message;
        try {
            message = code.category().message(code.value());
            message.erase(std::remove_if(message.begin(), message.end(),
                                         [](char c) { return c == '\r' || c == '\n'; }),
                          message.end());
        } catch (...) {
            message = "???";
        }
        text << message << '"';
        return text.str();
    } catch (...) {
    }
    try {
        std::ostringstream text;
        text << "errorcode:" << code.value();
        return text.str();
    } catch (...) {
    }
    return "???";
}

}  // namespace

utf_string FormatErrorCodeMessage(const std::error_code& code) {
    return FormatErrorCode(utf_string(), code);
}

utf_string FormatErrorCodeMessage(const boost::system::error_code& code) {
    return FormatErrorCode(utf_string(), code);
}

utf_string FormatErrorCodeMessage(const utf_string& prefix, const std::error_code& code) {
    return FormatErrorCode(prefix, code);
}

utf_string FormatErrorCodeMessage(const utf_string& prefix, const boost::system::error_code& code) {
    return FormatErrorCode(prefix, code);
}

std::error_code GetLastErrorCode() {
    return std::error_code(errno, std::system_category());
}

void ClearLastError() {
    errno = 0;
}

namespace uuid {

uuid_t Generate() {
    // Identifiers name sessions and temporary files, so they must not be
    // predictable: every UUID is drawn from the operating system's random
    // source. A failure to get entropy throws and leaves nothing behind, so
    // the next call tries again.
    boost::uuids::random_generator generator;
    return generator();
}

utf_string ToText(const uuid_t& id) {
    return boost::uuids::to_string(id);
}

utf_string to_string(const uuid_t& id) {
    return ToText(id);
}

uuid_t FromText(const utf_string& text) {
    boost::uuids::string_generator reader;
    return reader(text);
}

bool IsNil(const uuid_t& id) {
    return id.is_nil();
}

bool IsNilText(const utf_string& text) {
    if (text.empty()) return true;
    static const utf_string nil_text = ToText(uuid_t{});
    return text == nil_text;
}

}  // namespace uuid

utf_string JoinTruncated(const utf_string& first, const utf_string& second,
                         std::size_t max_length) {
    const std::size_t l1 = first.size();
    const std::size_t l2 = second.size();
    const std::size_t k1 = std::min<std::size_t>(l1, 3);
    const std::size_t k2 = std::min<std::size_t>(l2, 3);
    const std::size_t b = std::max(max_length, k1 + k2 + 1);
    if (l1 + l2 <= b - 1) return first + ">" + second;
    if (l2 <= b - k1 - 1) return first.substr(0, b - l2 - 1) + ">" + second;
    return first.substr(0, k1) + ">" + second.substr(0, b - k1 - 1);
}

void SetCurrentThreadName(const utf_string& /*thread_name*/) {}

void SetCurrentThreadName(const utf_string& /*thread_name*/, const utf_string& /*work_name*/) {}

}  // namespace zv
