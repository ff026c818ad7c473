#include "core/text/WideStream.h"

#include <boost/locale/encoding_utf.hpp>
#include <cstring>

#include "core/errors/ExceptionGuard.h"

namespace ywCore {

namespace {

std::wostream& WriteConverted(std::wostream& out, const utf_char* begin, const utf_char* end,
                              int line, const wchar_t* failureText) {
    se_exception_initializer guard;
    try {
        out << boost::locale::conv::utf_to_utf<wchar_t>(begin, end, boost::locale::conv::stop);
    } catch (...) {
        guard.HandleCurrentException("Src/ywcore/log_stream", line);
    }
    if (guard.size() != 0) out << failureText;
    return out;
}

}  // namespace

std::wostream& operator<<(std::wostream& out, const utf_string& text) {
    return WriteConverted(out, text.data(), text.data() + text.size(), 19,
                          L"[failed to convert 'string' to 'wstring']");
}

std::wostream& operator<<(std::wostream& out, const utf_char* text) {
    // A null text is written as an empty one.
    const utf_char* begin = text != nullptr ? text : "";
    return WriteConverted(out, begin, begin + std::strlen(begin), 34,
                          L"[failed to convert 'const char*' to 'wstring']");
}

}  // namespace ywCore
