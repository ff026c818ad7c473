#pragma once
// What the evaluation of one rule on this host gives, and what it is
// evaluated against.
#include <cstdint>

#include "core/base/types.h"

namespace ywPluginManager {

class IPluginManagerEventListener;

struct result_info_t {
    enum : std::int32_t {
        // The rule does not apply to this host, or checks something this
        // platform does not have.
        notapplicable = 0,
        // The condition holds; the only code that counts as a met rule.
        satisfied = 1,
        // The condition is false (file missing, program failed or timed out).
        notsatisfied = 2,
        // The rule cannot be evaluated (a value outside its enumeration).
        error = 3,
    };

    std::int32_t code = notapplicable;
    utf_string message;
};

// Made by a request from its transaction for each evaluation; only read. The
// path variables take the plug-ins and staging directories from the
// listener, each copied under its directory lock.
struct evaluationcontext {
    IPluginManagerEventListener& listener;
};

}  // namespace ywPluginManager
