// 100 run-once jobs due in the same second, run by the job scheduler over a
// real store (WAL, synchronous FULL) with this program itself as the job
// program, against, in the same run, a bare loop that forks and waits for the
// same program 100 times. Each child writes the wall-clock time of its first
// instruction into a stamp file; the start lateness is that time minus the
// due second (for the loop: minus the loop's start), the total is the time
// until the 100th result has been stored and sent (for the loop: until the
// last child has been waited for).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errors/ErrorText.h"
#include "core/logging/logger.h"
#include "figures_reporter.h"
#include "jobengine/agent/AgentRequests.h"
#include "jobengine/records/TimeText.h"
#include "jobengine/sched/JobScheduler.h"
#include "jobengine/store/ScheduledJobStore.h"
#include "jobengine_bench_root.h"
#include "netsys/ProcessRegistry.h"

namespace {

constexpr int kJobs = 100;
const char* const kChildFlag = "--stamp-into";

std::string g_folder;
std::string g_self;
std::atomic<int> g_resultsSent{0};

// Where the children leave their stamps: below the plug-ins root, since the
// engine runs a job type only when no other user could put a file where an
// argument points (a folder below the shared temporary folder fails that).
std::string StampsFolder() {
    return g_folder + "/plugins/bench/stamps";
}

std::int64_t RealtimeNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The child's whole work: its start time into a file of its own.
int ChildMain(const char* folder) {
    const std::int64_t now = RealtimeNanos();
    const std::string path = std::string(folder) + "/" + std::to_string(::getpid());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    const std::string text = std::to_string(now);
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return written ? 0 : 1;
}

// The stamps of the folder, removed as they are read.
std::vector<std::int64_t> TakeStamps(const std::string& folder) {
    std::vector<std::int64_t> stamps;
    for (boost::filesystem::directory_iterator it(folder), end; it != end; ++it) {
        std::ifstream in(it->path().string());
        std::int64_t value = 0;
        if (in >> value) stamps.push_back(value);
    }
    boost::filesystem::remove_all(folder);
    boost::filesystem::create_directories(folder);
    return stamps;
}

void RecordLateness(benchmark::State& state, std::vector<std::int64_t> stamps,
                    std::int64_t dueNanos, double totalSeconds) {
    if (stamps.size() != static_cast<std::size_t>(kJobs)) {
        state.SkipWithError(("children stamped: " + std::to_string(stamps.size())).c_str());
        return;
    }
    std::vector<double> lateMs;
    for (const std::int64_t stamp : stamps) lateMs.push_back((stamp - dueNanos) / 1e6);
    std::sort(lateMs.begin(), lateMs.end());
    state.counters["late_median_ms"] = lateMs[lateMs.size() / 2];
    state.counters["late_max_ms"] = lateMs.back();
    state.counters["total_ms"] = totalSeconds * 1000;
    state.counters["jobs_per_s"] = kJobs / totalSeconds;
}

// Registered first: once the scheduler's process registry runs, it reaps
// every child of the process, also those of this loop.
void BM_BareForkWaitHundred(benchmark::State& state) {
    const std::string stamps = StampsFolder();
    boost::filesystem::create_directories(stamps);
    for (auto _ : state) {
        const std::int64_t begin = RealtimeNanos();
        for (int i = 0; i < kJobs; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                sigset_t none;
                sigemptyset(&none);
                ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
                ::execl(g_self.c_str(), g_self.c_str(), kChildFlag, stamps.c_str(), nullptr);
                ::_exit(127);
            }
            if (pid < 0 || ::waitpid(pid, nullptr, 0) != pid) {
                state.SkipWithError("fork or wait failed");
                return;
            }
        }
        const std::int64_t end = RealtimeNanos();
        RecordLateness(state, TakeStamps(stamps), begin, (end - begin) / 1e9);
    }
}
BENCHMARK(BM_BareForkWaitHundred)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SchedulerHundredDue(benchmark::State& state) {
    const std::string stamps = StampsFolder();
    boost::filesystem::create_directories(stamps);
    for (auto _ : state) {
        JobEngine::ScheduledJobStore store;
        const std::string db = g_folder + "/jobs-" + std::to_string(RealtimeNanos()) + ".db";
        if (!store.SetSecret(std::string(64, 'A')) || !store.Open(db, false, false)) {
            state.SkipWithError("store open failed");
            return;
        }
        JobEngine::JobScheduler scheduler(store);
        scheduler.InitPerformanceCounters(false);
        scheduler.Start();
        g_resultsSent = 0;
        // Due three seconds on: every job is stored before its second begins.
        const JobEngine::Datetime_t due = JobEngine::now_datetime() + 3;
        for (int i = 0; i < kJobs; ++i) {
            JobEngine::ScheduledJob job;
            job.Job.JobType = "Bench.Stamp";
            job.RunOnce = true;
            job.InitialWait = due - JobEngine::now_datetime();
            if (zv::uuid::IsNil(scheduler.AddJob(job))) {
                state.SkipWithError("AddJob failed");
                return;
            }
        }
        // The queue reads the clock itself: a second that turned between the
        // two readings would put a job a second later.
        for (const auto& stored : store.EnumerateScheduledJobs()) {
            if (stored->NextExecution != due) {
                state.SkipWithError("a job was put in another second; run again");
                return;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (g_resultsSent < kJobs && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const std::int64_t end = RealtimeNanos();
        scheduler.Stop();
        const std::int64_t dueNanos = static_cast<std::int64_t>(due) * 1000000000;
        if (g_resultsSent < kJobs) {
            state.SkipWithError("not every result arrived within 60 s");
            return;
        }
        RecordLateness(state, TakeStamps(stamps), dueNanos, (end - dueNanos) / 1e9);
    }
}
BENCHMARK(BM_SchedulerHundredDue)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void PrintRatio(const FiguresReporter& figures) {
    const double scheduler = figures.Figure("BM_SchedulerHundredDue", "total_ms");
    const double bare = figures.Figure("BM_BareForkWaitHundred", "total_ms");
    if (scheduler > 0 && bare > 0) {
        std::printf(
            "scheduler, 100 run-once jobs due in one second (synchronous FULL): start lateness "
            "median %.1f ms, max %.1f ms; all 100 results stored and sent after %.1f ms "
            "(%.0f jobs/s)\n"
            "bare fork+wait loop of the same program: lateness median %.1f ms, max %.1f ms; "
            "%.1f ms in all (%.0f jobs/s); total ratio %.2f\n",
            figures.Figure("BM_SchedulerHundredDue", "late_median_ms"),
            figures.Figure("BM_SchedulerHundredDue", "late_max_ms"), scheduler,
            figures.Figure("BM_SchedulerHundredDue", "jobs_per_s"),
            figures.Figure("BM_BareForkWaitHundred", "late_median_ms"),
            figures.Figure("BM_BareForkWaitHundred", "late_max_ms"), bare,
            figures.Figure("BM_BareForkWaitHundred", "jobs_per_s"), scheduler / bare);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == kChildFlag) return ChildMain(argv[2]);
    jobbench::BlockEngineSignals();
    g_self = jobbench::SelfPath();
    g_folder = jobbench::MakeScratchFolder("zv-bench-jobscheduler");
    ywCore::logger::instance()->set_enabled(false);
    // The job type: this program, writing its stamp.
    jobbench::DeclareSelfJobType(g_folder, "Bench.Stamp",
                                 std::string("\"") + kChildFlag + "\",\"" + StampsFolder() + "\"");
    // No agent: requests are counted, results by their "ProcessFinishedJobs".
    JobEngine::SetRequestSender([](ywAsyncRpcCommon::AgentMessage_t& message) {
        if (message.GetMessageType() == "ProcessFinishedJobs") ++g_resultsSent;
    });
    const int rc = RunWithFigures(argc, argv, PrintRatio);
    ywnetsys::ProcessRegistry::instance()->cleanup(200, 2000);
    boost::filesystem::remove_all(g_folder);
    return rc;
}
