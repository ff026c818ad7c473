#pragma once
// Log sites. Each macro tests the level first and formats nothing when the
// level does not pass; the line starts with the calling function's signature
// and " - ":
//     YW_LOG_INFO << "plugin [" << name << "], device ID [" << id << "]";
#include "core/logging/logger.h"
#include "core/logging/logstream.h"

#define YW_LOG_AT(level, force)                                                                    \
    for (std::uint64_t yw_log_level_ = ::ywCore::logger::site_level(level),                        \
                       yw_log_on_ = ::ywCore::logger::instance()->is_level_enabled(yw_log_level_); \
         yw_log_on_; yw_log_on_ = 0)                                                               \
        for (::ywCore::detail::log_site yw_log_site_(yw_log_level_, (force));                      \
             yw_log_site_.pending(); yw_log_site_.done())                                          \
    yw_log_site_.start(__PRETTY_FUNCTION__)

#define YW_LOG(level) YW_LOG_AT((level), false)
#define YW_LOG_ERROR YW_LOG(::ywCore::logger::error)
#define YW_LOG_WARN YW_LOG(::ywCore::logger::warning)
#define YW_LOG_INFO YW_LOG(::ywCore::logger::info)
#define YW_LOG_DEBUG YW_LOG(::ywCore::logger::debug)
#define YW_LOG_VERBOSE YW_LOG(::ywCore::logger::verbose)
// A forced line passes the include and exclude filters; its level must still
// pass the level test.
#define YW_LOG_FORCED(level) YW_LOG_AT((level), true)
