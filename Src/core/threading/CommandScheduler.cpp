#include "core/threading/CommandScheduler.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

namespace ywCore {

namespace {

// Milliseconds for a wait of the given positive number of seconds: truncated,
// saturated, and never the one value that would mean "no limit".
DWORD SecondsToWaitMs(double seconds) {
    const double ms = seconds * 1000.0;
    constexpr double kLargest = static_cast<double>(std::numeric_limits<DWORD>::max());
    DWORD result = ms >= kLargest ? std::numeric_limits<DWORD>::max() : static_cast<DWORD>(ms);
    if (result == INFINITE) --result;
    return result;
}

// A NaN moment compares neither before nor after any other: in the timed
// queue it breaks the order, and as the earliest entry it is never due while
// the wait for it is always 0, so the thread would spin and every command
// behind it would wait for ever. It is refused before anything changes.
void RefuseNanMoment(double moment, const utf_string& name) {
    if (std::isnan(moment)) {
        throw ywException(22, "invalid moment [nan] for command [" + name + "]");
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// CommandSchedulerImpl: commands

struct CommandSchedulerImpl::NameSource {
    boost::uuids::random_generator generator;
};

CommandSchedulerImpl::CommandSchedulerImpl() : m_names(std::make_unique<NameSource>()) {}

CommandSchedulerImpl::~CommandSchedulerImpl() {
    // The derived scheduler has stopped the thread already; this only covers
    // a subclass that did not.
    StopAndTerminate(kDefaultInterval);
}

double CommandSchedulerImpl::Now() {
    return GetStopwatch().GetElapsedSeconds();
}

std::size_t CommandSchedulerImpl::GetCount() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_idQueue.size();
}

std::size_t CommandSchedulerImpl::GetNames(std::vector<utf_string>& names) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::vector<utf_string> result;
    result.reserve(m_idQueue.size());
    for (const auto& entry : m_idQueue) result.push_back(entry.first);
    names.swap(result);
    return names.size();
}

bool CommandSchedulerImpl::ReplaceAfter(const utf_string& name, const threadwork_ptr_t& work,
                                        double delaySeconds) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Now is finite: the moment is NaN exactly when the delay is.
    RefuseNanMoment(delaySeconds, name);
    const bool found = static_cast<bool>(RemoveImpl(name));
    CreateImpl(name, work, Now() + delaySeconds);
    return found;
}

bool CommandSchedulerImpl::ReplaceAt(const utf_string& name, const threadwork_ptr_t& work,
                                     double moment) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    RefuseNanMoment(moment, name);
    const bool found = static_cast<bool>(RemoveImpl(name));
    CreateImpl(name, work, moment);
    return found;
}

utf_string CommandSchedulerImpl::AddAfter(const threadwork_ptr_t& work, double delaySeconds) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return AddImpl(work, Now() + delaySeconds);
}

utf_string CommandSchedulerImpl::AddAt(const threadwork_ptr_t& work, double moment) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return AddImpl(work, moment);
}

bool CommandSchedulerImpl::RescheduleAfter(const utf_string& name, double delaySeconds) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const double moment = Now() + delaySeconds;
    return RescheduleAt(name, moment);
}

bool CommandSchedulerImpl::RescheduleAt(const utf_string& name, double moment) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    RefuseNanMoment(moment, name);
    CommandShell_ptr_t command = RemoveImpl(name);
    if (!command) return false;
    command->moment = moment;
    InsertImpl(command);
    return true;
}

CommandShell_ptr_t CommandSchedulerImpl::Remove(const utf_string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return RemoveImpl(name);
}

double CommandSchedulerImpl::GetFirstMoment() const {
    if (m_timedQueue.empty()) return -1.0;
    return m_timedQueue.begin()->first;
}

void CommandSchedulerImpl::InsertImpl(const CommandShell_ptr_t& command) {
    // An empty queue is tested as such: any moment, negative ones included,
    // is a real moment.
    const bool wasEmpty = m_timedQueue.empty();
    const double first = wasEmpty ? 0.0 : GetFirstMoment();
    m_idQueue[command->name] = command;
    // Equal moments keep their insertion order.
    m_timedQueue.emplace_hint(m_timedQueue.upper_bound(command->moment), command->moment, command);
    if (wasEmpty || first > command->moment) Wakeup();
}

CommandShell_ptr_t CommandSchedulerImpl::RemoveImpl(const utf_string& name) {
    const auto found = m_idQueue.find(name);
    if (found == m_idQueue.end()) return {};
    CommandShell_ptr_t command = found->second;
    m_idQueue.erase(found);

    const auto range = m_timedQueue.equal_range(command->moment);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second->name == name) {
            m_timedQueue.erase(it);
            return command;
        }
    }
    YW_LOG_WARN << "failed to remove from timed queue: id [" << name << "], moment ["
                << command->moment << "]";
    return command;
}

utf_string CommandSchedulerImpl::AddImpl(const threadwork_ptr_t& work, double moment) {
    utf_string name = MakeUniqueName();
    RefuseNanMoment(moment, name);
    CreateImpl(name, work, moment);
    return name;
}

utf_string CommandSchedulerImpl::MakeUniqueName() {
    utf_string name = boost::uuids::to_string(m_names->generator());
    while (m_idQueue.count(name) != 0) name = boost::uuids::to_string(m_names->generator());
    return name;
}

void CommandSchedulerImpl::CreateImpl(const utf_string& name, const threadwork_ptr_t& work,
                                      double moment) {
    auto command = std::make_shared<CommandShell_t>();
    command->name = name;
    command->moment = moment;
    command->work = work;
    InsertImpl(command);
}

// ---------------------------------------------------------------------------
// CommandSchedulerImpl: thread, start and shutdown

int CommandSchedulerImpl::Start() {
    double now = 0.0;
    std::uint64_t ticks = 0;
    bool highResolution = false;
    {
        // Readers of the clock take the same lock.
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        StartStopwatch();
        IStopwatch& stopwatch = GetStopwatch();
        now = stopwatch.GetElapsedSeconds();
        ticks = stopwatch.GetElapsedTicks();
        highResolution = stopwatch.IsHighResolution();
    }
    YW_LOG_INFO << "time now [" << now << "], ticks [" << ticks << "], IsHighResolution ["
                << (highResolution ? 1 : 0) << "]";
    const int threads = StartThreadPool();
    StartThread();
    YW_LOG_INFO << "returns [" << threads << "] threads count.";
    return threads;
}

int CommandSchedulerImpl::StartThreadPool() {
    const int threads = GetThreadpool().start();
    YW_LOG_INFO << "thread pool size [" << threads << "]";
    if (threads <= 0) {
        YW_LOG_ERROR << "failed to start thread pool";
        throw w32_exception("failed to start thread pool", 6);
    }
    return threads;
}

bool CommandSchedulerImpl::Shutdown(DWORD timeoutMs) {
    YW_LOG_INFO << "called with [" << timeoutMs << "] ms timeout";
    const CountdownTimer_t countdown(timeoutMs);
    const std::pair<unsigned long, unsigned long> codes = StopAndTerminate(timeoutMs);
    const bool poolStopped = GetThreadpool().shutdown(countdown.GetRemainingMs(100));
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        StopStopwatch();
    }
    YW_LOG_INFO << "thread stopped with codes [" << codes.first << ", " << codes.second
                << "], thread pool shutdown returned [" << (poolStopped ? 1 : 0) << "], elapsed ["
                << countdown.GetElapsedSeconds() << "] s";
    return codes.first == 0 && poolStopped;
}

bool CommandSchedulerImpl::ShutdownNoThrow(DWORD timeoutMs) {
    se_exception_initializer guard;
    try {
        YW_LOG_INFO << "called, wait [" << timeoutMs << "] ms";
        ICommandScheduler& self = *this;
        return self.Shutdown(timeoutMs);
    } catch (...) {
        guard.HandleCurrentException("CommandScheduler", __LINE__);
    }
    return false;
}

DWORD CommandSchedulerImpl::GetWaitTimeout(counter_t /*counter*/) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_timedQueue.empty()) return GetInterval();
    const double remaining = GetFirstMoment() - Now();
    if (remaining > 0) return SecondsToWaitMs(remaining);
    return 0;
}

void CommandSchedulerImpl::OnWakeup(DWORD /*waitResult*/, counter_t counter) {
    std::vector<CommandShell_ptr_t> due;
    std::size_t timedSize = 0;
    std::size_t idSize = 0;
    double now = 0.0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        now = Now();
        TakeDueCommands(now, due, timedSize, idSize);
    }
    if (due.empty()) return;

    // No scheduler lock here: a submission may block on a full pool queue.
    const std::size_t submitted = SubmitCommands(due);
    YW_LOG(timedSize == idSize ? logger::verbose : logger::warning)
        << "executed [" << submitted << "] command(s), counter [" << counter << "], timed queue ["
        << timedSize << "], id queue [" << idSize << "], time now [" << now << "].";
}

void CommandSchedulerImpl::TakeDueCommands(double now, std::vector<CommandShell_ptr_t>& due,
                                           std::size_t& timedSize, std::size_t& idSize) {
    auto it = m_timedQueue.begin();
    while (it != m_timedQueue.end() && it->first <= now) {
        due.push_back(it->second);
        it = m_timedQueue.erase(it);
    }
    for (const auto& command : due) m_idQueue.erase(command->name);
    timedSize = m_timedQueue.size();
    idSize = m_idQueue.size();
}

bool CommandSchedulerImpl::SubmitWork(const threadwork_ptr_t& work) {
    GetThreadpool().submitwork(work);
    return true;
}

std::size_t CommandSchedulerImpl::SubmitCommands(const std::vector<CommandShell_ptr_t>& due) {
    std::size_t submitted = 0;
    for (auto it = due.begin(); it != due.end(); ++it) {
        const CommandShell_ptr_t& command = *it;
        // One failed submission must not cost the other commands their run.
        try {
            if (!SubmitWork(command->work)) {
                // The thread is being stopped while the pool's queue is full:
                // what was not handed over stays pending, as a shutdown
                // leaves every command that has not run.
                RestoreCommands(it, due.end());
                break;
            }
            ++submitted;
        } catch (const std::exception& e) {
            YW_LOG_ERROR << "failed to submit command [" << command->name << "], error ["
                         << e.what() << "]";
        } catch (...) {
            YW_LOG_ERROR << "failed to submit command [" << command->name
                         << "], error [unknown exception]";
        }
    }
    return submitted;
}

void CommandSchedulerImpl::RestoreCommands(std::vector<CommandShell_ptr_t>::const_iterator first,
                                           std::vector<CommandShell_ptr_t>::const_iterator last) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (auto it = first; it != last; ++it) {
        const CommandShell_ptr_t& command = *it;
        // A command added under the same name since replaces this one.
        if (m_idQueue.count(command->name) != 0) continue;
        m_idQueue[command->name] = command;
        m_timedQueue.emplace_hint(m_timedQueue.upper_bound(command->moment), command->moment,
                                  command);
    }
}

// ---------------------------------------------------------------------------
// CommandSchedulerDyn

CommandSchedulerDyn::CommandSchedulerDyn(const utf_string& name, int minThreads, int maxThreads,
                                         std::size_t queueSize)
    : m_stopwatch(false), m_pool(name, minThreads, maxThreads, queueSize, this) {}

CommandSchedulerDyn::~CommandSchedulerDyn() {
    // The thread uses the pool, the stopwatch and the queues: it must end
    // before any of them goes away.
    StopAndTerminate(kDefaultInterval);
}

bool CommandSchedulerDyn::SubmitWork(const threadwork_ptr_t& work) {
    return m_pool.submitwork(work, GetShutdownEvent());
}

IThreadpool& CommandSchedulerDyn::GetThreadpool() {
    return m_pool;
}

IStopwatch& CommandSchedulerDyn::GetStopwatch() {
    return m_stopwatch;
}

void CommandSchedulerDyn::StartStopwatch() {
    m_stopwatch.Start();
}

void CommandSchedulerDyn::StopStopwatch() {
    m_stopwatch.Stop();
}

utf_string CommandSchedulerDyn::GetThreadName() {
    return m_pool.GetName() + "|CS";
}

}  // namespace ywCore
