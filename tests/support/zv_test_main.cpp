// Shared main of every unit-test binary. Like the agent's own main, it blocks
// the signals that the signal thread of a program receives, before any thread
// starts, so that every thread inherits the mask; SIGUSR2 too, as the job
// engine's program does.
#include <gtest/gtest.h>
#include <signal.h>

int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    ::testing::InitGoogleTest(&argc, argv);
    // Tests start threads; forked death-test children must re-execute.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
