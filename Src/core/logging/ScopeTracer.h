#pragma once
// Writes one log line when a function is entered and one when it is left,
// on every path out of it. Never throws.
#include <cstdint>
#include <functional>
#include <ostream>

#include "core/base/types.h"
#include "core/logging/logger.h"

namespace ywCore {

class ScopeTracer {
public:
    // Appends context to a trace line; called only when the line is written.
    using context_writer_t = std::function<void(std::ostream&)>;

    // Writes "<function> - entering" at the given level.
    explicit ScopeTracer(const utf_char* function, context_writer_t context_writer = nullptr,
                         std::uint64_t level = logger::verbose);
    ScopeTracer(const utf_char* function, std::uint64_t level)
        : ScopeTracer(function, nullptr, level) {}
    // Writes "<function> - exiting".
    ~ScopeTracer();

    ScopeTracer(const ScopeTracer&) = delete;
    ScopeTracer& operator=(const ScopeTracer&) = delete;

    // Writes one trace line with the given word.
    void Enter(const utf_char* word) noexcept;

private:
    context_writer_t m_context;
    utf_string m_function;
    std::uint64_t m_level;
};

}  // namespace ywCore

// Traces the enclosing function at the given level.
#define YW_SCOPE_TRACE(level) \
    ::ywCore::ScopeTracer yw_scope_tracer_(__PRETTY_FUNCTION__, nullptr, (level))
