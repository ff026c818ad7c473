#pragma once
// The process-wide registry of started children. Its monitor thread takes
// SIGCHLD, reaps every ended child of the process, records the status in the
// child's record, sets the record's exit event and drops the record.
//
// SIGCHLD must be blocked in every thread of the process (the program's main
// blocks it before any thread starts), so that only the monitor receives it.
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "core/base/ProcessId.h"
#include "core/base/singleton.h"
#include "core/base/types.h"
#include "netsys/ExecProcInfo.h"

namespace ywnetsys {

class ProcessRegistry : public ywCore::singleton<ProcessRegistry> {
public:
    // Starts a child and returns its pid.
    using process_creator_func = std::function<zv::pid_t()>;
    using process_map_t = std::map<zv::pid_t, ExecProcInfo_ptr_t>;

    // The bounds of the clean-up passes.
    static constexpr DWORD kSigTermWaitMs = 5000;
    static constexpr DWORD kSigKillWaitMs = 10000;

    // Cancels and joins the monitor, then drops the records.
    virtual ~ProcessRegistry();

    ProcessRegistry(const ProcessRegistry&) = delete;
    ProcessRegistry& operator=(const ProcessRegistry&) = delete;

    // Runs the creator under the registry's lock and registers the child it
    // returns. A record still registered under the same pid (its child ended
    // unseen and the pid was taken again) is closed first: it reads as ended
    // with exit code -1, its exit event is set and its callback told.
    // Exceptions of the creator pass through; nothing is registered then.
    ExecProcInfo_ptr_t register_process(const utf_string& command, process_creator_func creator);
    // Drops the record, telling its callback first; false when not found.
    bool remove_process(zv::pid_t pid);
    // The same, only when the pid is still registered with this record: the
    // end of a child whose pid was taken again never drops the new record.
    bool remove_process(zv::pid_t pid, const ExecProcInfo* expected);

    ExecProcInfo_ptr_t find_process(zv::pid_t pid);
    std::size_t process_count();
    process_map_t get_processes();

    // Ends the children still registered: SIGTERM and a wait of up to 5000 ms
    // for their ends, then SIGKILL to those left and up to 10000 ms. 0 when
    // none was registered or all ended within a pass; otherwise the number
    // still registered afterwards.
    std::size_t cleanup();
    // The same with other bounds for the two passes.
    std::size_t cleanup(DWORD sigtermWaitMs, DWORD sigkillWaitMs);

    // The monitor thread; its argument is the registry.
    static void* signal_monitor(void* registry);

protected:
    ProcessRegistry();
    friend class ywCore::singleton<ProcessRegistry>;

private:
    // Signals the children and waits for their ends; the number of them not
    // seen to end.
    std::size_t kill_processes(const std::vector<ExecProcInfo_ptr_t>& records, int sig,
                               DWORD milliseconds);
    std::vector<ExecProcInfo_ptr_t> snapshot();
    void reap_children();

    process_map_t m_processes;
    std::mutex m_lock;  // guards the map
    pthread_t m_monitor{};
};

}  // namespace ywnetsys
