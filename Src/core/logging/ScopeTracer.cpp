#include "core/logging/ScopeTracer.h"

#include <utility>

#include "core/errors/ExceptionGuard.h"
#include "core/logging/logstream.h"

namespace ywCore {

ScopeTracer::ScopeTracer(const utf_char* function, context_writer_t context_writer,
                         std::uint64_t level)
    : m_context(std::move(context_writer)), m_function(function ? function : ""), m_level(level) {
    Enter("entering");
}

ScopeTracer::~ScopeTracer() {
    Enter("exiting");
}

void ScopeTracer::Enter(const utf_char* word) noexcept {
    if (!logger::instance()->is_level_enabled(m_level)) return;
    try {
        se_exception_initializer guard;
        try {
            if (logger::instance()->is_level_enabled(m_level)) {
                log_ostream line(m_level, false);
                line << m_function << " - " << word;
                if (m_context) {
                    line << ", ";
                    m_context(line);
                }
            }
        }
        YW_GUARD_CATCH(guard)
    } catch (...) {
        // Opening the guard itself failed (no memory): the trace line is lost.
    }
}

}  // namespace ywCore
