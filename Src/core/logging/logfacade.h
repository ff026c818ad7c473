#pragma once
// A small process-wide log front end with numeric levels (0 nothing, 50 error,
// 100 warning, 150 information, 175 debug, 200 verbose). It writes nothing by
// itself: messages go to the installed sink, and only when the threshold lets
// them pass. The agent wires it to the process logger with AttachLogFacade.
#include <atomic>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

namespace zv {
namespace logger {

using sink_t = void (*)(int level, std::string text);

enum : int {
    level_none = 0,
    level_error = 50,
    level_warning = 100,
    level_info = 150,
    level_debug = 175,
    level_verbose = 200,
};

class Logger {
public:
    // Threshold: a message of level L passes only when level >= L.
    std::atomic<std::int32_t> level{0};
    // Receives every message that passes; null drops everything.
    std::atomic<sink_t> sink{nullptr};

    // Hands a copy of the text to the sink, if one is set; the threshold is
    // the caller's business (see ZV_FACADE_LOG).
    void log(int message_level, const std::string& text) const;

    // True when a message of this level would reach a sink right now.
    bool passes(int message_level) const noexcept {
        return level.load() >= message_level && sink.load() != nullptr;
    }
};

// The process's facade; created once, on first use.
std::shared_ptr<Logger> GetLogger();

// One message under construction; handed to the facade when destroyed.
class LogLine {
public:
    LogLine(const Logger& facade, int message_level) : m_facade(facade), m_level(message_level) {}
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;
    ~LogLine() { m_facade.log(m_level, m_text.str()); }
    std::ostream& stream() { return m_text; }

private:
    const Logger& m_facade;
    int m_level;
    std::ostringstream m_text;
};

}  // namespace logger
}  // namespace zv

// A log site of the facade: tests the level and the sink first and formats
// only then; the text starts with the calling function's signature and " - ".
//     ZV_FACADE_LOG(m_logger, zv::logger::level_error) << "text";
#define ZV_FACADE_LOG(facade_ptr, lvl)                                                      \
    for (bool zv_facade_once_ = (facade_ptr) && (facade_ptr)->passes(lvl); zv_facade_once_; \
         zv_facade_once_ = false)                                                           \
    ::zv::logger::LogLine(*(facade_ptr), (lvl)).stream() << __PRETTY_FUNCTION__ << " - "

// Wiring of the facade to the process logger.

// Installs LogFacadeSink, registers RefreshLogFacadeLevel with the process
// logger's enabled callbacks and sets the facade's level from the logger.
void AttachLogFacade();
// Sets the facade's level from the process logger's state, when the facade
// still exists.
void RefreshLogFacadeLevel(const std::weak_ptr<zv::logger::Logger>& facade);
// The facade's sink: drops levels below 50 and hands the rest to the process
// logger at the matching level bit.
void LogFacadeSink(int level, std::string text);
