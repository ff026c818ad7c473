// The job engine's start-up as it leaves the process for the threads made
// after it: the signals only the signal threads take, and the first
// termination handler. Each case runs in a child of its own (death-test
// style), since the start-up sets the process's logger and signal thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "core/threading/ProcessSettings.h"
#include "jobengine/app/JobEngineInit.h"
#include "jobengine/exec/TerminationHandler.h"
#include "temp_folder.h"

namespace {

// Runs the start-up with an endpoint and a device ID; exit code 0 when the
// calling thread blocks every signal the engine keeps to its own threads,
// and the termination handler is the one that ends the job programs first.
[[noreturn]] void StartUpAndCheck(const std::string& logs) {
    ::setenv("zviagent_logs", logs.c_str(), 1);
    // A mask the start-up must not keep.
    sigset_t other;
    sigemptyset(&other);
    sigaddset(&other, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &other, nullptr);

    std::string ep;
    std::string id;
    std::string ipc;
    char program[] = "Zorvik.Agent.JobEngine.Plugin";
    char endpoint[] = "ep=zvtest.none";
    char device[] = "id=device";
    char* argv[] = {program, endpoint, device, nullptr};
    JobEngine::init(ep, id, ipc, 3, argv);

    int failures = 0;
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int s : {SIGTERM, SIGINT, SIGCHLD, SIGUSR2, SIGPIPE}) {
        if (sigismember(&mask, s) != 1) {
            std::cerr << "signal " << s << " not blocked\n";
            ++failures;
        }
    }
    if (sigismember(&mask, SIGHUP) != 0) {
        std::cerr << "SIGHUP still blocked\n";
        ++failures;
    }
    for (int s : {SIGTERM, SIGINT}) {
        const auto handler = ywCore::ywProcessSettings::instance()->GetCtrlHandler(s);
        const auto* target = handler.target<void (*)(int)>();
        if (target == nullptr || *target != &JobEngine::on_terminate) {
            std::cerr << "signal " << s << " is not handled by on_terminate\n";
            ++failures;
        }
    }
    if (ep != "zvtest.none" || id != "device" || !ipc.empty()) {
        std::cerr << "arguments [" << ep << "] [" << id << "] [" << ipc << "]\n";
        ++failures;
    }
    std::cerr << "checked\n";
    std::_Exit(failures == 0 ? 0 : 1);
}

TEST(AppInitDeathTest, BlocksTheEnginesSignalsAndEndsJobsFirstOnTermination) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zvtest::TempFolder folder("zv-init");
    EXPECT_EXIT(StartUpAndCheck(folder.str("logs")), ::testing::ExitedWithCode(0), "checked");
}

}  // namespace
