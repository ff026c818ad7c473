#include "jobengine/agent/EngineTerminate.h"

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <exception>

#include "Agent.Plugin.Client/TaskExecuter.h"
#include "core/logging/logsite.h"
#include "core/text/TimeZone.h"
#include "jobengine/Limits.h"

namespace JobEngine {

namespace {

std::atomic<int> g_delaySecs{kTerminateDelaySecs};

}  // namespace

void TerminateEngine(bool wait) {
    const int delay = wait ? g_delaySecs.load() : 0;
    YW_LOG_ERROR << "Terminating job engine due to previous errors, delay [" << delay << "] sec(s)";
    auto* const executer = ZorvikAgentPluginClientImpl::TaskExecuter::instance();
    // Set on every way out of the sleep, also when it fails.
    const ywCore::auto_resource signal([executer] { executer->StopWaiting(); });
    if (delay > 0) executer->SleepWait(boost::posix_time::seconds(delay), false);
}

int SetTerminateDelayForTests(int seconds) {
    return g_delaySecs.exchange(seconds < 0 ? kTerminateDelaySecs : seconds);
}

}  // namespace JobEngine
