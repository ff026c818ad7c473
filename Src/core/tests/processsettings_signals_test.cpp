// The signal monitor of the process settings: registered handlers receive
// their signals on the monitor thread. The test main blocks SIGCHLD, SIGTERM,
// SIGINT and SIGPIPE in every thread, so these are the signals used here.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/threading/ProcessSettings.h"
#include "log_capture.h"

namespace {

using ywCore::ywProcessSettings;

struct Call {
    std::string name;
    int signal;
    pthread_t thread;
};

// Records the calls of its handlers and lets the test wait for them.
class SignalRecorder {
public:
    ywProcessSettings::SignalHandlerFunc_t Handler(const std::string& name) {
        return [this, name](int signal) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_calls.push_back({name, signal, pthread_self()});
            m_changed.notify_all();
        };
    }

    // True when at least count calls were made within five seconds.
    bool WaitForCalls(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(5),
                                  [&] { return m_calls.size() >= count; });
    }

    // True when every signal of the list was received within five seconds.
    bool WaitForSignals(const std::set<int>& signals) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(5), [&] {
            std::set<int> seen;
            for (const auto& call : m_calls) seen.insert(call.signal);
            for (const int s : signals) {
                if (!seen.count(s)) return false;
            }
            return true;
        });
    }

    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }

    void Clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.clear();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

const int kTestSignals[] = {SIGINT, SIGTERM, SIGPIPE, SIGCHLD};

class SignalMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ywProcessSettings::destroy();
        DrainPendingSignals();
        zvtest::StartLogCapture(ywCore::logger::verbose);
    }
    void TearDown() override {
        ywProcessSettings::destroy();
        DrainPendingSignals();
    }

    static ywProcessSettings& Settings() { return *ywProcessSettings::instance(); }

    // Takes what is left pending of the test signals, so that no later test
    // receives a signal sent here.
    static void DrainPendingSignals() {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : kTestSignals) sigaddset(&set, s);
        const timespec none{0, 0};
        while (sigtimedwait(&set, nullptr, &none) > 0) {
        }
    }

    static std::vector<std::string> LogTexts() {
        std::vector<std::string> texts;
        for (const auto& line : zvtest::CapturedLog()) texts.push_back(line.text);
        return texts;
    }

    SignalRecorder m_recorder;
};

TEST_F(SignalMonitorTest, TerminationHandlerReceivesSigtermAndSigintOnTheMonitorThread) {
    Settings().SetTerminationHandler(m_recorder.Handler("term"));

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(m_recorder.WaitForCalls(1));
    const pthread_t monitor = m_recorder.Calls()[0].thread;
    EXPECT_EQ(m_recorder.Calls()[0].signal, SIGTERM);
    EXPECT_FALSE(pthread_equal(monitor, pthread_self()));

    // The monitor goes on waiting after a handler has run: a signal sent to
    // its thread reaches the same handler there.
    ASSERT_EQ(pthread_kill(monitor, SIGINT), 0);
    ASSERT_TRUE(m_recorder.WaitForCalls(2));
    const Call second = m_recorder.Calls()[1];
    EXPECT_EQ(second.signal, SIGINT);
    EXPECT_TRUE(pthread_equal(second.thread, monitor));

    // One monitor, started once, waits for both signals.
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                              "signal [2], start flag [0]",
                              "signal [15], start flag [1]",
                              "calling sigaddset [2]",
                              "calling sigaddset [15]",
                              "sigtimedwait returned signal [15], calling handler...",
                              "sigtimedwait returned signal [2], calling handler...",
                          }));
    for (const auto& line : zvtest::CapturedLog()) {
        EXPECT_EQ(line.level, ywCore::logger::info) << line.text;
    }
}

// The context switches of one thread of this process so far.
long SwitchesOf(long tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    long total = 0;
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// Idle means asleep: between signals the monitor does not wake at all, and
// its stop still ends it at once.
TEST_F(SignalMonitorTest, AnIdleMonitorSleepsUntilASignalOrItsStop) {
    std::mutex lock;
    std::condition_variable seen;
    long monitorTid = 0;
    Settings().SetCtrlHandler(
        SIGTERM,
        [&](int) {
            std::lock_guard<std::mutex> guard(lock);
            monitorTid = static_cast<long>(::syscall(SYS_gettid));
            seen.notify_all();
        },
        true);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(seen.wait_for(guard, std::chrono::seconds(5), [&] { return monitorTid != 0; }));
    }
    // Back in its wait once the handler's lines are written.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long before = SwitchesOf(monitorTid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A wait in 100 ms steps would have woken about five times.
    EXPECT_LE(SwitchesOf(monitorTid) - before, 1);

    ywProcessSettings::destroy();
    EXPECT_FALSE(std::ifstream("/proc/self/task/" + std::to_string(monitorTid) + "/status"));
}

TEST_F(SignalMonitorTest, ReplacedHandlerTakesOverWithoutRestart) {
    Settings().SetCtrlHandler(SIGTERM, m_recorder.Handler("first"), true);
    Settings().SetCtrlHandler(SIGTERM, m_recorder.Handler("second"), true);

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(m_recorder.WaitForCalls(1));
    EXPECT_EQ(m_recorder.Calls()[0].name, "second");

    // A replacement without the start flag is looked up by the running
    // monitor just the same.
    Settings().SetCtrlHandler(SIGTERM, m_recorder.Handler("third"), false);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(m_recorder.WaitForCalls(2));
    EXPECT_EQ(m_recorder.Calls()[1].name, "third");
    EXPECT_TRUE(pthread_equal(m_recorder.Calls()[1].thread, m_recorder.Calls()[0].thread));

    EXPECT_TRUE(zvtest::LinesContaining("new signal").empty());
    EXPECT_EQ(zvtest::LinesContaining("calling sigaddset").size(), 1u);
}

TEST_F(SignalMonitorTest, NewSignalWithStartFlagRestartsTheMonitor) {
    Settings().SetCtrlHandler(SIGTERM, m_recorder.Handler("term"), true);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(m_recorder.WaitForCalls(1));
    const pthread_t first = m_recorder.Calls()[0].thread;

    // Registered without the start flag: the running monitor does not wait
    // for SIGINT. Had it waited for it, SIGINT (sent first, lower number)
    // would have come before SIGTERM.
    Settings().SetCtrlHandler(SIGINT, m_recorder.Handler("int"), false);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(m_recorder.WaitForCalls(2));
    EXPECT_EQ(m_recorder.Calls()[1].name, "term");
    EXPECT_EQ(m_recorder.Calls().size(), 2u);
    EXPECT_TRUE(zvtest::LinesContaining("new signal").empty());

    // A new signal with the start flag restarts the monitor; the new one
    // takes the pending SIGINT.
    zvtest::ClearLog();
    Settings().SetCtrlHandler(SIGPIPE, m_recorder.Handler("pipe"), true);
    ASSERT_TRUE(m_recorder.WaitForCalls(3));
    const Call third = m_recorder.Calls()[2];
    EXPECT_EQ(third.name, "int");
    EXPECT_EQ(third.signal, SIGINT);
    // The old monitor has been joined, so the new one may reuse its id; the
    // log shows the restart.
    EXPECT_FALSE(pthread_equal(third.thread, pthread_self()));

    EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                              "signal [13], start flag [1]",
                              "new signal, stopping signal monitor thread [" +
                                  std::to_string(static_cast<unsigned long>(first)) + "]",
                              "calling sigaddset [2]",
                              "calling sigaddset [13]",
                              "calling sigaddset [15]",
                              "sigtimedwait returned signal [2], calling handler...",
                          }));
}

TEST_F(SignalMonitorTest, DestroyingTheSettingsStopsTheMonitor) {
    Settings().SetTerminationHandler(m_recorder.Handler("term"));
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(m_recorder.WaitForCalls(1));

    ywProcessSettings::destroy();
    // No monitor is left to take the signal: it stays pending for this
    // thread to collect.
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    const timespec limit{5, 0};
    EXPECT_EQ(sigtimedwait(&set, nullptr, &limit), SIGTERM);
    EXPECT_EQ(m_recorder.Calls().size(), 1u);
}

// Restores the default thread attributes of the process when it goes away.
class DefaultThreadAttributes {
public:
    DefaultThreadAttributes() { m_ok = pthread_getattr_default_np(&m_saved) == 0; }
    ~DefaultThreadAttributes() {
        if (m_ok) {
            pthread_setattr_default_np(&m_saved);
            pthread_attr_destroy(&m_saved);
        }
    }
    bool ok() const { return m_ok; }

private:
    pthread_attr_t m_saved;
    bool m_ok = false;
};

TEST_F(SignalMonitorTest, MonitorThatCannotBeCreatedIsReportedAndHandlerStaysRegistered) {
    {
        DefaultThreadAttributes restore;
        ASSERT_TRUE(restore.ok());
        // A default stack larger than any address space makes every thread
        // creation with default attributes fail.
        pthread_attr_t huge;
        ASSERT_EQ(pthread_attr_init(&huge), 0);
        ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t(1) << 50), 0);
        ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
        pthread_attr_destroy(&huge);

        try {
            Settings().SetTerminationHandler(m_recorder.Handler("term"));
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unable to create signal monitor");
        }
    }
    const auto errors = zvtest::LinesContaining("Unable to create signal monitor");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, ywCore::logger::error);
    EXPECT_EQ(errors[0].text,
              "Unable to create signal monitor, error [" + std::to_string(EAGAIN) + "]");
    EXPECT_TRUE(static_cast<bool>(Settings().GetCtrlHandler(SIGINT)));
    EXPECT_TRUE(static_cast<bool>(Settings().GetCtrlHandler(SIGTERM)));

    // No half-made monitor is left behind: the next start creates one, which
    // waits for both registered signals (without a "new signal" restart).
    Settings().SetCtrlHandler(SIGTERM, m_recorder.Handler("term"), true);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_TRUE(m_recorder.WaitForCalls(1));
    EXPECT_EQ(m_recorder.Calls()[0].signal, SIGINT);
    EXPECT_TRUE(zvtest::LinesContaining("new signal").empty());
}

TEST_F(SignalMonitorTest, ConcurrentNewRegistrationsLeaveAMonitorForEverySignal) {
    const std::set<int> signals(std::begin(kTestSignals), std::end(kTestSignals));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        m_recorder.Clear();
        // Every signal is new again, so every registration may restart.
        Settings().RemoveCtrlHandler(-1);
        std::vector<std::thread> threads;
        for (const int s : kTestSignals) {
            threads.emplace_back([this, s] {
                Settings().SetCtrlHandler(s, m_recorder.Handler(std::to_string(s)), true);
            });
        }
        for (auto& t : threads) t.join();

        for (const int s : kTestSignals) ASSERT_EQ(kill(getpid(), s), 0);
        ASSERT_TRUE(m_recorder.WaitForSignals(signals));
        for (const auto& call : m_recorder.Calls()) {
            EXPECT_EQ(call.name, std::to_string(call.signal));
            EXPECT_FALSE(pthread_equal(call.thread, pthread_self()));
        }
    }
}

void StderrSink(const char* text, std::uint64_t /*level*/, bool /*formatted*/) {
    std::fprintf(stderr, "%s\n", text ? text : "");
}

struct NoHandlerCase {
    const char* name;
    // Leaves SIGTERM in the monitor's set without a callable for it.
    std::function<void(ywProcessSettings&, SignalRecorder&)> setUp;
};

TEST_F(SignalMonitorTest, SignalWithoutCallableEndsTheProcessThroughAbort) {
    const NoHandlerCase cases[] = {
        {"empty handler registered",
         [](ywProcessSettings& settings, SignalRecorder&) {
             settings.SetCtrlHandler(SIGTERM, ywProcessSettings::SignalHandlerFunc_t(), true);
         }},
        {"handler removed after the monitor started",
         [](ywProcessSettings& settings, SignalRecorder& recorder) {
             settings.SetTerminationHandler(recorder.Handler("term"));
             // Once SIGINT has arrived, the monitor waits for both signals.
             kill(getpid(), SIGINT);
             if (!recorder.WaitForCalls(1)) std::_Exit(3);
             settings.RemoveCtrlHandler(SIGTERM);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                ywCore::logger::instance()->set_log_callback(&StderrSink, false);
                c.setUp(Settings(), m_recorder);
                kill(getpid(), SIGTERM);
                // Reached only when the signal did not end the process.
                std::this_thread::sleep_for(std::chrono::seconds(5));
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGABRT),
            "sigtimedwait returned signal \\[15\\], no handler, calling default terminate "
            "handler\\.\\.\\..*signal \\[15\\], terminating\\.\\.\\.");
    }
}

}  // namespace
