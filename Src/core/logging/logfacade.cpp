#include "core/logging/logfacade.h"

#include <cstdint>

#include "core/logging/logger.h"

namespace zv {
namespace logger {

void Logger::log(int message_level, const std::string& text) const {
    sink_t s = sink.load();
    if (s) s(message_level, std::string(text));
}

std::shared_ptr<Logger> GetLogger() {
    // A function-local static is created exactly once, also when several
    // threads make their first call together.
    static std::shared_ptr<Logger> facade = std::make_shared<Logger>();
    return facade;
}

}  // namespace logger
}  // namespace zv

namespace {

// The facade level that matches the process logger's state: the lowest set
// bit of the mask is the threshold, so the first bit found decides.
std::int32_t FacadeLevelFromProcessLogger() {
    ywCore::logger* process_logger = ywCore::logger::instance();
    if (!process_logger->is_enabled()) return zv::logger::level_none;
    const std::uint64_t mask = process_logger->get_log_levels();
    if (mask & ywCore::logger::verbose) return zv::logger::level_verbose;
    if (mask & ywCore::logger::debug) return zv::logger::level_debug;
    if (mask & ywCore::logger::info) return zv::logger::level_info;
    if (mask & ywCore::logger::warning) return zv::logger::level_warning;
    if (mask & ywCore::logger::error) return zv::logger::level_error;
    return zv::logger::level_none;
}

}  // namespace

void AttachLogFacade() {
    std::shared_ptr<zv::logger::Logger> facade = zv::logger::GetLogger();
    facade->sink.exchange(&LogFacadeSink);
    std::weak_ptr<zv::logger::Logger> weak = facade;
    ywCore::logger::instance()->add_enabled_callback([weak]() { RefreshLogFacadeLevel(weak); });
    facade->level.exchange(FacadeLevelFromProcessLogger());
}

void RefreshLogFacadeLevel(const std::weak_ptr<zv::logger::Logger>& facade) {
    std::shared_ptr<zv::logger::Logger> locked = facade.lock();
    if (!locked) return;
    locked->level.exchange(FacadeLevelFromProcessLogger());
}

void LogFacadeSink(int level, std::string text) {
    if (level < zv::logger::level_error) return;
    std::uint64_t bit;
    if (level < zv::logger::level_warning) {
        bit = ywCore::logger::error;
    } else if (level < zv::logger::level_info) {
        bit = ywCore::logger::warning;
    } else if (level < zv::logger::level_debug) {
        bit = ywCore::logger::info;
    } else if (level < zv::logger::level_verbose) {
        bit = ywCore::logger::debug;
    } else {
        bit = ywCore::logger::verbose;
    }
    ywCore::logger::instance()->log_message(bit, text.c_str(), false);
}
