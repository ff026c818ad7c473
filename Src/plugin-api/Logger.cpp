#include "plugin-api/Logger.h"

#include <cstdint>

#include "core/logging/logger.h"

namespace zv {
namespace agent {

namespace {

constexpr int kError = 50;
constexpr int kWarning = 100;
constexpr int kInfo = 150;
constexpr int kDebug = 175;
constexpr int kVerbose = 200;

// The mask bit a numeric level writes at; 0 below the error level.
std::uint64_t BitOf(int level) {
    if (level < kError) return 0;
    if (level < kWarning) return ywCore::logger::error;
    if (level < kInfo) return ywCore::logger::warning;
    if (level < kDebug) return ywCore::logger::info;
    if (level < kVerbose) return ywCore::logger::debug;
    return ywCore::logger::verbose;
}

}  // namespace

Logger::Logger() {
    m_registration = ywCore::logger::instance()->add_enabled_callback([this] {
        std::map<int, LevelCallback> callbacks;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            callbacks = m_callbacks;
        }
        for (const auto& entry : callbacks) {
            if (entry.second) entry.second(GetLevel());
        }
    });
}

Logger::~Logger() {
    ywCore::logger::instance()->remove_enabled_callback(m_registration);
    std::lock_guard<std::mutex> lock(m_lock);
    m_callbacks.clear();
}

void Logger::Flush() {
    ywCore::logger::instance()->flush();
}

int Logger::GetLevel() const {
    const ywCore::logger* log = ywCore::logger::instance();
    if (!log->is_enabled()) return 0;
    const std::uint64_t mask = log->get_log_levels();
    if (mask & ywCore::logger::verbose) return kVerbose;
    if (mask & ywCore::logger::debug) return kDebug;
    if (mask & ywCore::logger::info) return kInfo;
    if (mask & ywCore::logger::warning) return kWarning;
    if (mask & ywCore::logger::error) return kError;
    return 0;
}

bool Logger::IsLevelEnabled(int level) const {
    const std::uint64_t bit = BitOf(level);
    return bit != 0 && ywCore::logger::instance()->is_level_enabled(bit);
}

void Logger::Log(int level, const std::string& text) {
    const std::uint64_t bit = BitOf(level);
    if (bit == 0) return;
    ywCore::logger::instance()->log_message(bit, text.c_str(), false);
}

int Logger::AddLevelCallback(LevelCallback callback) {
    std::lock_guard<std::mutex> lock(m_lock);
    const int id = m_nextId++;
    m_callbacks.emplace(id, std::move(callback));
    return id;
}

}  // namespace agent
}  // namespace zv
