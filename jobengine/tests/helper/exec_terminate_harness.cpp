// A job engine in miniature for the termination handler's test: installs
// the handler as the job-engine program does, starts two registered
// children that note each SIGTERM in a file of the given folder (the second
// goes on running after it), prints their pids once both are ready, and
// waits to be told to end.
//
// Usage: exec_terminate_harness <folder>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/threading/ProcessSettings.h"
#include "jobengine/exec/TerminationHandler.h"
#include "netsys/ProcessCreation.h"

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGUSR2);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The handler ends the process with abort(): no core file for the test.
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);

    ywCore::ywProcessSettings::instance()->SetTerminationHandler(&JobEngine::on_terminate);

    const std::string folder = argv[1];
    // $0 is the folder; the loop sleeps in short steps so that the trap runs
    // soon after the signal.
    const std::string plain =
        "trap 'echo TERM >\"$0/plain\"; exit 0' TERM; : >\"$0/plain.ready\"; "
        "while :; do sleep 0.05; done";
    const std::string trapping =
        "trap 'echo TERM >\"$0/trapping\"' TERM; : >\"$0/trapping.ready\"; "
        "while :; do sleep 0.05; done";
    const auto first =
        ywnetsys::Create_Process("/bin/sh", {"-c", plain, folder}, nullptr, nullptr, false);
    const auto second =
        ywnetsys::Create_Process("/bin/sh", {"-c", trapping, folder}, nullptr, nullptr, false);
    for (int i = 0; i < 10000; ++i) {
        if (access((folder + "/plain.ready").c_str(), F_OK) == 0 &&
            access((folder + "/trapping.ready").c_str(), F_OK) == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("%d %d\n", static_cast<int>(first->GetPid()), static_cast<int>(second->GetPid()));
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
