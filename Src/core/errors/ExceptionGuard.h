#pragma once
// The exception guard that every operation which must not throw opens on
// entry:
//
//     se_exception_initializer guard;
//     try {
//         ...
//     }
//     YW_GUARD_CATCH(guard)
//     if (guard.size() != 0) return guard.GetErrorCode(0);
//
// It writes one line per caught exception through the error log sink
// (ErrorLog.h), which the process logger connects when it is created.
#include <cstdint>
#include <exception>
#include <vector>

#include "core/base/types.h"
#include "core/errors/exceptions.h"

class se_exception_initializer {
public:
    // One recorded exception.
    struct se_exception_info {
        // An entry with empty texts and no code.
        se_exception_info() = default;
        // A code of 0 is kept as "no code" (all bits set); an empty message
        // takes the code's error text, an empty context a copy of the message.
        se_exception_info(DWORD code, utf_string context, utf_string message);

        utf_string message;
        utf_string context;
        DWORD code = DWORD_ALL_BITS;
    };
    using exception_list_t = std::vector<se_exception_info>;

    static constexpr DWORD kIndexOutOfRange = 57;
    static constexpr DWORD kNoSpecificCode = 9;

    se_exception_initializer();
    // The argument has no effect; callers pass 0.
    explicit se_exception_initializer(int unused);
    virtual ~se_exception_initializer();

    // Called inside a catch-all handler: stores the exception in flight as the
    // last exception, sorts it by type, logs it and records an entry.
    void HandleCurrentException(const char* file, int line);

    void Handle(ywException& e, const char* file, int line);
    void Handle(w32_exception& e, const char* file, int line);
    void Handle(std::exception& e, const char* file, int line);
    void Handle(HRESULT value, const char* file, int line);
    void HandleString(const char* text, const char* file, int line);
    void HandleString(const wchar_t* text, const char* file, int line);
    void HandleUtfString(const utf_char* text, const char* file, int line);
    void HandleUnknown(const char* file, int line);

    // Appends a copy of the entry; with log_line set also writes it to the log.
    void add(const se_exception_info& info, bool log_line);

    std::uint64_t size() const noexcept { return m_exceptions.size(); }
    // Index 0 is the newest entry: 0 when nothing was recorded, 57 when the
    // index is out of range, all bits set for an entry without a code.
    DWORD GetErrorCode(DWORD index = 0) const noexcept;
    DWORD GetLastErrorCode(DWORD index = 0) const noexcept { return GetErrorCode(index); }
    se_exception_info get_exception_info(DWORD index) const;
    exception_list_t GetExceptions() const { return m_exceptions; }
    // The contexts of all entries, oldest first.
    utf_string GetErrorText() const;
    // What a caller shows of a failure: the one recorded exception's own
    // message, or GetErrorText when several were recorded.
    utf_string GetMessageText() const;

    // Empties the list; the last exception stays available to Rethrow.
    void Clear() noexcept { m_exceptions.clear(); }
    void clear() noexcept { Clear(); }
    // Only after HandleCurrentException ran on this guard.
    [[noreturn]] void Rethrow() const;
    [[noreturn]] void RethrowLast() const { Rethrow(); }

    void SetLogLevel(std::int32_t level, bool also_add_level);
    void SetAddLogLevel(std::int32_t level) noexcept { m_addLogLevel = level; }
    std::int32_t GetLogLevel() const noexcept { return m_logLevel; }

    // 0 and negative codes stay; others become 0x80070000 | (code & 0xFFFF).
    static HRESULT ToHResult(std::int64_t code) noexcept;

private:
    std::uint64_t LogLevel() const noexcept;
    void Log(const char* site, const utf_string& text) const;

    exception_list_t m_exceptions;
    std::exception_ptr m_lastException;
    std::int32_t m_logLevel = 8;
    std::int32_t m_addLogLevel = 8;
};

// The catch-all handler of a guarded block.
#define YW_GUARD_CATCH(guard)                               \
    catch (...) {                                           \
        (guard).HandleCurrentException(__FILE__, __LINE__); \
    }
