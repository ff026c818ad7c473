#include "core/errors/ErrorLog.h"

#include <atomic>

namespace ywCore {

namespace {
std::atomic<const ErrorLogSink_t*> g_sink{nullptr};
}  // namespace

void SetErrorLogSink(const ErrorLogSink_t* sink) noexcept {
    g_sink.store(sink);
}

bool IsErrorLogEnabled(std::uint64_t level) noexcept {
    const ErrorLogSink_t* sink = g_sink.load();
    if (sink == nullptr || sink->enabled == nullptr || sink->write == nullptr) return false;
    try {
        return sink->enabled(level);
    } catch (...) {
        return false;
    }
}

void WriteErrorLog(std::uint64_t level, const char* site, const utf_string& text) {
    if (!IsErrorLogEnabled(level)) return;
    utf_string line(site ? site : "");
    line += " - ";
    line += text;
    g_sink.load()->write(level, line);
}

}  // namespace ywCore
