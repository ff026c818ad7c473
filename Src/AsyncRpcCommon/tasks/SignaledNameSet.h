#pragma once
// A set of names (compared without regard to case) that one thread fills and
// another can wait on: each addition signals an auto-reset event, so one
// addition wakes one waiter. A work-based task handler keeps the session IDs
// of the results it has sent in one.
#include <cstddef>
#include <mutex>
#include <set>

#include "core/base/types.h"
#include "core/text/lessiPred.h"
#include "core/threading/ResetEvents.h"

namespace ywAsyncRpcCommon {

class SignaledNameSet_t {
public:
    SignaledNameSet_t() = default;
    SignaledNameSet_t(const SignaledNameSet_t&) = delete;
    SignaledNameSet_t& operator=(const SignaledNameSet_t&) = delete;

    // Inserts the name unless it is present in some letter case, signals the
    // event, and returns the number of names.
    std::size_t Add(const utf_string& name);
    bool Contains(const utf_string& name);
    // 0 once the name is present; WAIT_TIMEOUT when the time-out ran out
    // first, WAIT_FAILED when the wait failed. Every wait takes the whole
    // time-out (INFINITE: no limit), so additions of other names can stretch
    // the call to almost twice the time-out.
    DWORD WaitFor(const utf_string& name, DWORD timeoutMs);
    void Remove(const utf_string& name);
    void Clear();

private:
    std::recursive_mutex m_lock;
    std::set<utf_string, zv::string::lessiPred> m_names;
    ywCore::autoresetevent m_event{false};
};

}  // namespace ywAsyncRpcCommon
