#pragma once
// A log site that writes under a given function name instead of the calling
// function's own, for lines that other components are known by.
#include "core/logging/logsite.h"

#define AGENT_LOG_AS(level, signature)                                                        \
    for (bool yw_log_on_ = ::ywCore::logger::instance()->is_level_enabled(level); yw_log_on_; \
         yw_log_on_ = false)                                                                  \
        for (::ywCore::detail::log_site yw_log_site_((level), false); yw_log_site_.pending(); \
             yw_log_site_.done())                                                             \
    yw_log_site_.start(signature)
