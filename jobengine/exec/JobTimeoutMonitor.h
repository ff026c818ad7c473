#pragma once
// Enforces the time limit of each job child: SIGTERM at its deadline, and
// SIGKILL a grace period later to a child that is still registered. One
// thread sleeps until the earliest pending deadline or kill time.
//
// Each job child leads a process group of its own, and the signals go to
// that group, so that what the job started ends with it. A signal is sent
// only while the child's pidfd shows it has not ended: the group then still
// has its leader, so its id cannot name another group. (A child that left
// its group is signalled through its pidfd alone.)
#include <sys/types.h>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/host/UniqueFd.h"

namespace JobEngine {

class JobTimeoutMonitor {
public:
    using TimePoint_t = std::chrono::steady_clock::time_point;

    struct TimeoutEntry {
        TimePoint_t deadline;
        pid_t pid;
        // Shared between the two maps while a child moves from its deadline
        // to its kill time.
        std::shared_ptr<ywCore::UniqueFd> pidfd;
        // From the deadline to the SIGKILL.
        std::chrono::nanoseconds grace;
    };
    struct ByDeadline {};
    struct ByPid {};
    // Ascending deadlines (an equal one goes after those already there),
    // and one entry per process id.
    using TimeoutMap = boost::multi_index_container<
        TimeoutEntry,
        boost::multi_index::indexed_by<
            boost::multi_index::ordered_non_unique<
                boost::multi_index::tag<ByDeadline>,
                boost::multi_index::member<TimeoutEntry, TimePoint_t, &TimeoutEntry::deadline>>,
            boost::multi_index::ordered_unique<
                boost::multi_index::tag<ByPid>,
                boost::multi_index::member<TimeoutEntry, pid_t, &TimeoutEntry::pid>>>>;

    static constexpr std::chrono::seconds kDefaultGrace{30};
    static constexpr std::chrono::seconds kIdleRecheck{3600};

    // The grace is the time between a child's deadline and its SIGKILL.
    explicit JobTimeoutMonitor(std::chrono::nanoseconds grace = kDefaultGrace);
    ~JobTimeoutMonitor();

    // Ends the monitoring thread; safe to call more than once.
    void Stop();

    JobTimeoutMonitor(const JobTimeoutMonitor&) = delete;
    JobTimeoutMonitor& operator=(const JobTimeoutMonitor&) = delete;

    // Sets the child's deadline, replacing whatever was held for the pid (an
    // earlier deadline or a pending kill time). The pidfd names the child;
    // when it shows the child ended already, nothing changes. The grace is
    // the monitor's own unless one is given.
    void insert(TimePoint_t deadline, pid_t pid, ywCore::UniqueFd pidfd);
    void insert(TimePoint_t deadline, pid_t pid, ywCore::UniqueFd pidfd,
                std::chrono::nanoseconds grace);
    // Forgets the child; it gets no further signal. True when it had been
    // sent SIGTERM (its kill time was pending).
    bool remove(pid_t pid);

private:
    // Signals every entry of the map that is due at now, moving each to the
    // overtime map when one is given; the next deadline still pending, or
    // an hour from now when none is.
    TimePoint_t check_timeouts(TimeoutMap& map, TimePoint_t now, int signal,
                               TimeoutMap* overtime) const;
    void monitoring_thread_main();
    void erase_pid(pid_t pid);

    const std::chrono::nanoseconds m_grace;
    std::mutex m_lock;  // guards the two maps and the stop flag
    std::condition_variable m_wake;
    TimeoutMap m_deadlines;
    TimeoutMap m_overtime;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace JobEngine
