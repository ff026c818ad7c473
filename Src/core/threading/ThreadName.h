#pragma once
// Gives the calling thread a name that /proc and top show, so that the
// threads of a process can be told apart (the kernel keeps 15 characters).
#include <pthread.h>

#include "core/base/types.h"

namespace ywCore {

inline void SetCurrentThreadName(const utf_string& name) {
    if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace ywCore
