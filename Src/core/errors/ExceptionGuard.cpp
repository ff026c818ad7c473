#include "core/errors/ExceptionGuard.h"

#include <boost/locale/encoding_errors.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <sstream>
#include <utility>

#include "core/errors/ErrorLog.h"

se_exception_initializer::se_exception_info::se_exception_info(DWORD code_, utf_string context_,
                                                               utf_string message_)
    : message(std::move(message_)),
      context(std::move(context_)),
      code(code_ == 0 ? DWORD_ALL_BITS : code_) {
    if (message.empty()) message = ywCore::GetErrorMessage(code);
    if (context.empty()) context = message;
}

se_exception_initializer::se_exception_initializer() = default;

se_exception_initializer::se_exception_initializer(int /*unused*/) {}

se_exception_initializer::~se_exception_initializer() = default;

void se_exception_initializer::HandleCurrentException(const char* file, int line) {
    m_lastException = std::current_exception();
    if (!m_lastException) {
        // Not inside a handler: there is nothing to rethrow and sort.
        HandleUnknown(file, line);
        return;
    }
    try {
        std::rethrow_exception(m_lastException);
    } catch (ywException& e) {
        Handle(e, file, line);
    } catch (w32_exception& e) {
        Handle(e, file, line);
    } catch (std::exception& e) {
        Handle(e, file, line);
    } catch (int value) {
        Handle(static_cast<HRESULT>(value), file, line);
    } catch (unsigned int value) {
        Handle(static_cast<HRESULT>(value), file, line);
    } catch (long value) {
        Handle(static_cast<HRESULT>(value), file, line);
    } catch (unsigned long value) {
        Handle(static_cast<HRESULT>(value), file, line);
    } catch (const char* text) {
        HandleString(text, file, line);
    } catch (const wchar_t* text) {
        HandleString(text, file, line);
    } catch (...) {
        HandleUnknown(file, line);
    }
}

void se_exception_initializer::Handle(ywException& e, const char* file, int line) {
    std::ostringstream description;
    description << "ywException caught: Error [0x" << std::hex << e.GetErrorCode() << std::dec
                << "], [" << e.what() << "], File: " << file << ", Line: " << line;
    const utf_string text = description.str();
    Log(__PRETTY_FUNCTION__, text);
    add(se_exception_info(e.GetErrorCode(), text, e.what()), false);
}

void se_exception_initializer::Handle(w32_exception& e, const char* file, int line) {
    // Only the low 32 bits are the system error number.
    const auto code32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.GetErrorCode()));
    std::ostringstream description;
    description << "w32_exception caught: Error [0x" << std::hex
                << static_cast<std::uint32_t>(code32) << std::dec << "], [" << e.what()
                << "], File: " << file << ", Line: " << line;
    const utf_string text = description.str();
    Log(__PRETTY_FUNCTION__, text);
    add(se_exception_info(static_cast<DWORD>(static_cast<std::int64_t>(code32)), text, e.what()),
        false);
}

void se_exception_initializer::Handle(std::exception& e, const char* file, int line) {
    std::ostringstream description;
    description << "std::exception caught: "
                << "Description: [" << e.what() << "], File: " << file << ", Line: " << line;
    const utf_string text = description.str();
    Log(__PRETTY_FUNCTION__, text);
    add(se_exception_info(kNoSpecificCode, text, e.what()), false);
}

void se_exception_initializer::Handle(HRESULT value, const char* file, int line) {
    const auto code = static_cast<DWORD>(value);
    std::ostringstream description;
    description << "HRESULT caught: Error Code: [0x" << std::hex << code << std::dec
                << "], File: " << file << ", Line: " << line << ", Message: ["
                << ywCore::GetErrorMessage(code) << "]";
    const utf_string text = description.str();
    Log(__PRETTY_FUNCTION__, text);
    add(se_exception_info(code, text, utf_string()), false);
}

void se_exception_initializer::HandleString(const char* text, const char* file, int line) {
    const utf_string copy(text ? text : "");
    HandleUtfString(copy.c_str(), file, line);
}

void se_exception_initializer::HandleString(const wchar_t* text, const char* file, int line) {
    utf_string converted;
    if (text) {
        try {
            converted = boost::locale::conv::utf_to_utf<utf_char>(text, boost::locale::conv::stop);
        } catch (const boost::locale::conv::conversion_error&) {
            // A text that is no valid Unicode cannot be shown as a text.
            HandleUnknown(file, line);
            return;
        }
    }
    HandleUtfString(converted.c_str(), file, line);
}

void se_exception_initializer::HandleUtfString(const utf_char* text, const char* file, int line) {
    std::ostringstream description;
    description << "String exception caught! Message [" << (text ? text : "") << "], File: " << file
                << ", Line: " << line;
    const utf_string message = description.str();
    Log(__PRETTY_FUNCTION__, message);
    add(se_exception_info(kNoSpecificCode, message, message), false);
}

void se_exception_initializer::HandleUnknown(const char* file, int line) {
    std::ostringstream description;
    description << "Unknown exception caught! File: " << file << ", Line: " << line;
    const utf_string message = description.str();
    Log(__PRETTY_FUNCTION__, message);
    add(se_exception_info(kNoSpecificCode, message, message), false);
}

void se_exception_initializer::add(const se_exception_info& info, bool log_line) {
    m_exceptions.push_back(info);
    if (log_line && ywCore::IsErrorLogEnabled(LogLevel())) {
        std::ostringstream line;
        line << "Exception - error code [0x" << std::hex << info.code << std::dec << "], context ["
             << info.context << "], message: " << info.message;
        Log(__PRETTY_FUNCTION__, line.str());
    }
}

DWORD se_exception_initializer::GetErrorCode(DWORD index) const noexcept {
    const std::size_t n = m_exceptions.size();
    if (n == 0) return 0;
    if (index >= n) return kIndexOutOfRange;
    const DWORD code = m_exceptions[n - 1 - index].code;
    return code == 0 ? DWORD_ALL_BITS : code;
}

se_exception_initializer::se_exception_info se_exception_initializer::get_exception_info(
    DWORD index) const {
    const std::size_t n = m_exceptions.size();
    if (n == 0) return se_exception_info();
    if (index < n) return m_exceptions[n - 1 - index];
    return se_exception_info(kIndexOutOfRange,
                             "se_exception_initializer::se_exception_info "
                             "se_exception_initializer::get_exception_info(DWORD) const",
                             utf_string());
}

utf_string se_exception_initializer::GetErrorText() const {
    utf_string text;
    if (m_exceptions.size() > 1) text += "\r\n";
    bool first = true;
    for (const auto& entry : m_exceptions) {
        if (!first) text += "\r\n-->\t";
        text += entry.context;
        first = false;
    }
    return text;
}

utf_string se_exception_initializer::GetMessageText() const {
    return m_exceptions.size() == 1 ? m_exceptions.front().message : GetErrorText();
}

void se_exception_initializer::Rethrow() const {
    std::rethrow_exception(m_lastException);
}

void se_exception_initializer::SetLogLevel(std::int32_t level, bool also_add_level) {
    m_logLevel = level;
    if (also_add_level) m_addLogLevel = level;
}

HRESULT se_exception_initializer::ToHResult(std::int64_t code) noexcept {
    if (code <= 0) return static_cast<HRESULT>(code);
    return static_cast<HRESULT>(0x80070000LL | (code & 0xFFFF));
}

std::uint64_t se_exception_initializer::LogLevel() const noexcept {
    return static_cast<std::uint64_t>(m_logLevel);
}

void se_exception_initializer::Log(const char* site, const utf_string& text) const {
    ywCore::WriteErrorLog(LogLevel(), site, text);
}
