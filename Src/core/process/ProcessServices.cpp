#include "core/process/ProcessServices.h"

#include <sys/time.h>

#include <atomic>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "core/logging/logsite.h"

namespace ywCore {

namespace {

constexpr std::size_t kTimeStampLength = 21;

// The locale that formats time stamps; built once and shared read-only.
const std::locale& TimeStampLocale() {
    static const std::locale locale(std::locale::classic(),
                                    new boost::posix_time::time_facet("%y-%m-%d_%H.%M.%S.%f"));
    return locale;
}

}  // namespace

void ProcessStopwatch::Stop() {
    YW_LOG_INFO << "cannot be stopped!";
    throw std::runtime_error("ProcessStopwatch timer cannot be stopped!");
}

ProcessServices::ProcessServices() {
    m_stopwatch.Start();
}

ProcessServices::~ProcessServices() = default;

CommandSchedulerDyn* ProcessServices::GetScheduler(int minThreads, int maxThreads,
                                                   std::size_t queueSize) {
    CommandSchedulerDyn* scheduler = m_scheduler.load(std::memory_order_acquire);
    if (scheduler != nullptr) return scheduler;
    std::lock_guard<std::recursive_mutex> lock(singleton<ProcessServices>::mutex());
    scheduler = m_scheduler.load(std::memory_order_relaxed);
    if (scheduler == nullptr) {
        scheduler = new CommandSchedulerDyn("ProcessServices", minThreads, maxThreads, queueSize);
        m_scheduler.store(scheduler, std::memory_order_release);
    }
    return scheduler;
}

CommandSchedulerDyn* ProcessServices::GetScheduler() {
    return GetScheduler(kDefaultMinThreads, kDefaultMaxThreads, kDefaultQueueSize);
}

utf_string ProcessServices::GetTimeStampText(bool withSequenceNumber) {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::tm local{};
    const std::time_t seconds = now.tv_sec;
    if (localtime_r(&seconds, &local) == nullptr) {
        throw std::runtime_error("could not convert calendar time to local time");
    }
    utf_string text = detail::FormatTimeStampText(local, static_cast<long>(now.tv_usec));
    if (withSequenceNumber) {
        text += '.';
        text += std::to_string(m_sequence.fetch_add(1) + 1);
    }
    return text;
}

namespace detail {

utf_string FormatTimeStampText(const std::tm& local, long microseconds) {
    const boost::gregorian::date day(static_cast<unsigned short>(local.tm_year + 1900),
                                     static_cast<unsigned short>(local.tm_mon + 1),
                                     static_cast<unsigned short>(local.tm_mday));
    const boost::posix_time::ptime moment(
        day, boost::posix_time::time_duration(local.tm_hour, local.tm_min, local.tm_sec) +
                 boost::posix_time::microseconds(microseconds));
    std::ostringstream stream;
    stream.imbue(TimeStampLocale());
    stream << moment;
    utf_string text = stream.str();
    if (text.size() > kTimeStampLength) text.resize(kTimeStampLength);
    return text;
}

}  // namespace detail

}  // namespace ywCore
