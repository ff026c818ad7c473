#pragma once
// Process-wide services: the process stopwatch (one monotonic time base for
// the whole process that never stops), a process-wide command scheduler
// created on first request, and local-time texts for names that must sort by
// time and be unique within the process.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/base/singleton.h"
#include "core/base/types.h"
#include "core/threading/CommandScheduler.h"
#include "core/threading/Stopwatch.h"

namespace ywCore {

// A stopwatch that runs from its start until the process ends.
class ProcessStopwatch : public BestResStopwatch {
public:
    ProcessStopwatch() : BestResStopwatch(false) {}

    // Logs and throws std::runtime_error; the stopwatch keeps running.
    void Stop() override;
};

class ProcessServices : public singleton<ProcessServices> {
public:
    static constexpr int kDefaultMinThreads = 1;
    static constexpr int kDefaultMaxThreads = 32;
    static constexpr std::size_t kDefaultQueueSize = 2147483647;

    // Releases the stopwatch only: the scheduler lives until the process
    // ends.
    virtual ~ProcessServices();

    ProcessServices(const ProcessServices&) = delete;
    ProcessServices& operator=(const ProcessServices&) = delete;

    // Elapsed seconds count from the first use of this object.
    IStopwatch& GetProcessStopwatch() { return m_stopwatch; }

    // The scheduler whose pool is named "ProcessServices", created (not
    // started) on the first call; later calls return it whatever they pass.
    CommandSchedulerDyn* GetScheduler(int minThreads, int maxThreads, std::size_t queueSize);
    CommandSchedulerDyn* GetScheduler();

    // Local time as "yy-mm-dd_HH.MM.SS.mmm", with "." and the next sequence
    // number of the process appended when asked for.
    utf_string GetTimeStampText(bool withSequenceNumber);
    utf_string GetUniqueTimeStampText() { return GetTimeStampText(true); }

protected:
    ProcessServices();
    friend class singleton<ProcessServices>;

private:
    ProcessStopwatch m_stopwatch;
    std::atomic<CommandSchedulerDyn*> m_scheduler{nullptr};
    std::atomic<std::int64_t> m_sequence{0};
};

namespace detail {

// The time-stamp text of a broken-down local time and its microseconds:
// the fraction is cut (not rounded) to milliseconds.
utf_string FormatTimeStampText(const std::tm& local, long microseconds);

}  // namespace detail

}  // namespace ywCore
