// The process-wide clean-up list and the singleton life.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/base/singleton.h"
#include "core/logging/logfacade.h"
#include "core/logging/logger.h"

namespace {

std::vector<std::string>& Calls() {
    static std::vector<std::string> calls;
    return calls;
}

void CleanA() {
    Calls().push_back("a");
}
void CleanB() {
    Calls().push_back("b");
}
void CleanC() {
    Calls().push_back("c");
}
void CleanLate() {}

// Each test runs in its own process; a run first empties what earlier
// singletons of this process registered.
class CleanupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ywCore::RunSingletonCleanups();
        Calls().clear();
    }
};

TEST_F(CleanupTest, RunsInReverseOrderOnceAndListsEachFunctionOnce) {
    ywCore::RegisterSingletonCleanup(&CleanA);
    ywCore::RegisterSingletonCleanup(&CleanB);
    ywCore::RegisterSingletonCleanup(&CleanA);  // listed already
    ywCore::RegisterSingletonCleanup(&CleanC);
    ywCore::RunSingletonCleanups();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"c", "b", "a"}));

    Calls().clear();
    ywCore::RunSingletonCleanups();  // the list was emptied
    EXPECT_TRUE(Calls().empty());
}

struct Counted : ywCore::singleton<Counted> {
    static int& Alive() {
        static int alive = 0;
        return alive;
    }
    ~Counted() override { --Alive(); }

protected:
    Counted() { ++Alive(); }
    friend class ywCore::singleton<Counted>;
};

TEST_F(CleanupTest, SingletonIsCreatedOnceAndDestroyedByTheList) {
    Counted* first = Counted::instance();
    EXPECT_EQ(Counted::instance(), first);
    EXPECT_EQ(Counted::Alive(), 1);
    ywCore::RunSingletonCleanups();
    EXPECT_EQ(Counted::Alive(), 0);
    // A later use creates a new object, registered anew.
    Counted::instance();
    EXPECT_EQ(Counted::Alive(), 1);
    ywCore::RunSingletonCleanups();
    EXPECT_EQ(Counted::Alive(), 0);
}

TEST_F(CleanupTest, LoggerDestroyedByTheListStartsAfresh) {
    auto* log = ywCore::logger::instance();
    log->initialize(0, 0x1, 0, 0, "singleton_tests");
    ASSERT_TRUE(log->is_enabled());
    ywCore::RunSingletonCleanups();
    // A fresh logger: off, mask 0x4, no names.
    auto* fresh = ywCore::logger::instance();
    EXPECT_FALSE(fresh->is_enabled());
    EXPECT_EQ(fresh->get_log_levels(), 0x4u);
    EXPECT_EQ(fresh->get_process_base_filename(), "");
}

// A singleton that a library's code made is listed with that library's
// clean-up function; the program naming the same function lists nothing new,
// so the order the library chose stays (the function is one in the process,
// whichever module takes its address).
bool g_loggerAtProbe = false;
void ProbeLogger() {
    g_loggerAtProbe = ywCore::logger::exists();
}

TEST_F(CleanupTest, SingletonMadeInTheLibraryIsListedOnceWhenTheProgramListsIt) {
    ASSERT_FALSE(ywCore::logger::exists());
    // The sink hands the text to the process logger, made here by core.
    LogFacadeSink(zv::logger::level_error, "made by the library");
    ASSERT_TRUE(ywCore::logger::exists());
    ywCore::RegisterSingletonCleanup(&ProbeLogger);
    ywCore::RegisterSingletonCleanup(&ywCore::singleton<ywCore::logger>::destroy);
    ywCore::RunSingletonCleanups();
    // Listed once, before the probe: the probe ran first and found it.
    EXPECT_TRUE(g_loggerAtProbe);
    EXPECT_FALSE(ywCore::logger::exists());
}

// A thread still running while the process exits may register a clean-up
// after the exit handlers ran; the list must still be there for it (the
// memory checkers of the sanitizer builds see a list that is gone).
TEST(CleanupAtExit, RegistrationWhileTheProcessExitsFindsTheList) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ywCore::RegisterSingletonCleanup(&CleanA);
        std::atomic<bool> started{false};
        std::thread([&started] {
            started = true;
            for (;;) {
                ywCore::RegisterSingletonCleanup(&CleanLate);
                ywCore::RegisterSingletonCleanup(&CleanA);
            }
        }).detach();
        while (!started) std::this_thread::yield();
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
