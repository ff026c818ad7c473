#pragma once
// The console sink of the logger: lines go to standard output while it is
// enabled (or when forced).
#include <atomic>
#include <cstdint>

#include "core/base/singleton.h"
#include "core/base/types.h"

namespace ywCore {

// The console sink.
class DebugConsole : public singleton<DebugConsole> {
public:
    virtual ~DebugConsole() = default;
    bool SetEnabled(bool enabled) noexcept { return m_enabled.exchange(enabled ? 1 : 0) != 0; }
    bool IsEnabled() const noexcept { return m_enabled.load() != 0; }
    bool Write(const utf_char* text, bool force);
    bool Write(const wchar_t* text, bool force);

protected:
    DebugConsole() = default;
    friend class singleton<DebugConsole>;

private:
    std::atomic<std::uint64_t> m_enabled{0};
};

}  // namespace ywCore
