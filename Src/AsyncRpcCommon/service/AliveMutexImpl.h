#pragma once
// The alive block: a small XML document ("Agent_Service_Alive" with
// "version", "ppid" and "data") in a named POSIX shared-memory segment that
// the agent writes and owns, and that the plug-ins it started read to learn
// a few settings and to notice when the agent is gone. There is no lock: the
// owner replaces the block by removing and recreating the segment.
#include <memory>
#include <utility>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/base/ProcessId.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

namespace boost {
namespace interprocess {
class shared_memory_object;
}  // namespace interprocess
}  // namespace boost

namespace ywAsyncRpcCommon {

class AliveMutexImpl {
public:
    // The wait result (index, WAIT_TIMEOUT or WAIT_FAILED) and the system
    // error number when the wait failed.
    using wait_rc_t = std::pair<DWORD, DWORD>;

    AliveMutexImpl();
    // The owner removes its segment.
    ~AliveMutexImpl();
    AliveMutexImpl(const AliveMutexImpl&) = delete;
    AliveMutexImpl& operator=(const AliveMutexImpl&) = delete;

    // True when pid is this process or its parent.
    static bool IsOwnerRunning(zv::pid_t pid, bool log);

    // The wait handle of the block (empty before Create or Open).
    ywCore::event_handle_t GetHandle() const;
    utf_string GetName() const;
    zv::pid_t GetOwnerPid() const { return m_ownerPid; }
    param_map_t GetParams() const { return m_params; }

    // Owner side. A block of a running process throws w32_exception 17
    // ("] is running."); a missing or stale block (its writer gone, its
    // "ppid" unreadable or this process's own, or a segment that is not the
    // effective user's alone) is replaced.
    void Create(const utf_string& mutexName, const param_map_t& params);
    // Owner side: rewrites the block when it is missing or foreign.
    void Update();
    // Reader side: reads the block of this process's parent; otherwise, with
    // throwFlag, throws w32_exception 17 ("] is not running."). An
    // unparsable "ppid" throws boost::bad_lexical_cast.
    void Open(const utf_string& mutexName, bool throwFlag);
    // Waits on the handles, polling every poll ms whether the owner still
    // runs; 0 (as for the first handle) once it does not.
    wait_rc_t WaitAny(DWORD count, ywCore::event_handle_t* handles, DWORD timeout, DWORD poll);

    utf_string GetSharedName() const;
    // The block's text; empty when there is none or it cannot be read. With
    // `trusted`, whether its segment is the effective user's with no group or
    // other permissions.
    utf_string ReadString(bool* trusted = nullptr) const;
    void WriteString(const utf_string& text);
    utf_string CreateString(const param_map_t& params) const;
    // Parses a block into the owner pid and the parameters; false for empty
    // text or text that is not XML. An unreadable "ppid" throws
    // boost::bad_lexical_cast.
    bool ProcessString(const utf_string& text);
    void Save();

private:
    void NewEvent(const utf_string& mutexName);
    // Reads the block for the owner side: true when a trusted, parsable
    // block of another live process is there.
    bool ReadForOwner(bool forCreate);

    std::unique_ptr<ywCore::NamedEvent_t> m_event;
    std::unique_ptr<ywCore::manualresetevent> m_alive;
    utf_string m_sharedName;
    std::unique_ptr<boost::interprocess::shared_memory_object> m_segment;
    zv::pid_t m_ownerPid = 0;
    param_map_t m_params;
};

}  // namespace ywAsyncRpcCommon
