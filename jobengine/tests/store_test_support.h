#pragma once
// Shared pieces of the job store's tests: a store over a fresh database file
// with a key installed, recorders for the requests it sends and for its
// counters, and child processes (the sqlite3 shell holding locks, the crash
// helper) run with argument vectors, pipes and deadlines, never left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Interprocess.Comm/PerformanceCounters.h"
#include "core/errors/ErrorText.h"
#include "jobengine/agent/AgentRequests.h"
#include "jobengine/records/JobResultInfo.h"
#include "jobengine/records/ScheduledJob.h"
#include "jobengine/store/ScheduledJobStore.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace storetest {

// Two database keys (48 bytes each in their Base64 text form).
inline const std::string kKeyA(64, 'A');
inline const std::string kKeyB = std::string(63, 'B') + "A";

struct SentRequest {
    std::string type, recipient, sender, source, target, data;
};

// Records every request the engine sends, while it lives.
class RequestRecorder {
public:
    RequestRecorder() {
        m_previous = JobEngine::SetRequestSender([this](ywAsyncRpcCommon::AgentMessage_t& m) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_sent.push_back({m.GetMessageType(), m.GetRecipientId(), m.GetSenderId(),
                              m.GetSourceEndpointId(), m.GetTargetEndpointId(),
                              m.GetMessageData()});
        });
    }
    ~RequestRecorder() { JobEngine::SetRequestSender(m_previous); }
    std::vector<SentRequest> Sent() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_sent;
    }

private:
    mutable std::mutex m_lock;
    std::vector<SentRequest> m_sent;
    JobEngine::RequestSender_t m_previous;
};

// Records the counter changes of every counters object made while it
// lives, as "Set <category>/<counter> <value>" and "Inc <category>/<counter>
// <signed amount>".
class CounterRecorder {
public:
    CounterRecorder() {
        zvIPC::PerformanceCounters::SetImplFactoryForTests(
            [this](const std::vector<std::string>& names) {
                m_names = names;
                return std::make_unique<Sink>(*this);
            });
    }
    ~CounterRecorder() { zvIPC::PerformanceCounters::SetImplFactoryForTests(nullptr); }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<std::string> calls;
        calls.swap(m_calls);
        return calls;
    }
    std::vector<std::string> Names() const { return m_names; }

private:
    class Sink : public zvIPC::PerformanceCountersNoop {
    public:
        explicit Sink(CounterRecorder& owner) : m_owner(owner) {}
        void SetValue(const std::string& c, const std::string& n, unsigned long v) override {
            m_owner.Add("Set " + c + "/" + n + " " + std::to_string(static_cast<long>(v)));
        }
        void Increment(const std::string& c, const std::string& n, unsigned long v) override {
            m_owner.Add("Inc " + c + "/" + n + " " + std::to_string(static_cast<long>(v)));
        }
        void Decrement(const std::string& c, const std::string& n, unsigned long v) override {
            m_owner.Add("Dec " + c + "/" + n + " " + std::to_string(static_cast<long>(v)));
        }

    private:
        CounterRecorder& m_owner;
    };
    void Add(std::string call) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(std::move(call));
    }
    std::mutex m_lock;
    std::vector<std::string> m_calls;
    std::vector<std::string> m_names;
};

// A child program with its standard input and output on pipes (standard
// error goes to the test's). It starts with the default signal mask; the
// destructor kills and reaps it if it still runs.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2 failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawnp(&m_pid, argv[0], &actions, &attr, argv.data(), environ) != 0) {
            ADD_FAILURE() << "cannot start " << args[0];
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Child() {
        CloseInput();
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void Write(const std::string& text) {
        if (m_in >= 0 && ::write(m_in, text.data(), text.size()) != ssize_t(text.size())) {
            ADD_FAILURE() << "write to child failed";
        }
    }
    void CloseInput() {
        if (m_in >= 0) ::close(m_in);
        m_in = -1;
    }
    // The next whole line of output (without its end), false at the end of
    // the output or at the deadline.
    bool ReadLine(std::string& line,
                  std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_out < 0) return false;
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[4096];
            const ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n <= 0) return false;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads lines until one equals the text.
    bool WaitForLine(const std::string& text,
                     std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        std::string line;
        while (ReadLine(line, deadline)) {
            if (line == text) return true;
        }
        return false;
    }
    // All further output, until the end or the deadline.
    std::string ReadAll(std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        std::string line, all;
        while (ReadLine(line, deadline)) all += line + "\n";
        return all + m_buffer;
    }
    void Kill() {
        if (m_pid > 0) ::kill(m_pid, SIGKILL);
    }
    // The exit status (or -signal), -1000 when it had not ended by the
    // deadline (it is then killed).
    int Wait(std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        if (m_pid <= 0) return -1000;
        const auto end = std::chrono::steady_clock::now() + deadline;
        int status = 0;
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
                m_pid = -1;
                return -1000;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

// The sqlite3 program's output for one piece of SQL on the database.
inline std::string RunSqlite(const std::string& db, const std::string& sql) {
    Child child({"sqlite3", db, sql});
    child.CloseInput();
    std::string out = child.ReadAll();
    EXPECT_EQ(0, child.Wait()) << sql;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A sqlite3 shell that runs the SQL given and keeps its connection (and the
// locks the SQL took) until it is ended.
class SqliteShell {
public:
    SqliteShell(const std::string& db, const std::string& sql) : m_child({"sqlite3", db}) {
        Run(sql);
    }
    // Runs more SQL; true once the shell has got through it.
    bool Run(const std::string& sql) {
        const std::string mark = "shell-ready-" + std::to_string(++m_marks);
        m_child.Write(sql + "\nSELECT '" + mark + "';\n");
        const bool ready = m_child.WaitForLine(mark);
        EXPECT_TRUE(ready) << sql;
        return ready;
    }
    void End() {
        m_child.CloseInput();
        EXPECT_EQ(0, m_child.Wait());
    }

private:
    Child m_child;
    int m_marks = 0;
};

inline JobEngine::ScheduledJob MakeJob(const std::string& address = "notify@example") {
    JobEngine::ScheduledJob job;
    job.Job.JobType = "Script";
    job.NotificationAddress = address;
    job.Frequency = 60;
    return job;
}

inline JobEngine::JobResultInfo MakeResult(const std::string& text = "result text") {
    JobEngine::JobResultInfo result;
    result.ExecId = zv::uuid::Generate();
    result.JobId = zv::uuid::Generate();
    result.CreationTime = 1700000000;
    result.ResultTTL = 3600;
    result.Results = text;
    return result;
}

// A store over a fresh database file, with key A installed and its key
// request recorded; the logger captures every level.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        zvtest::StartLogCapture();
        ASSERT_TRUE(store->SetSecret(kKeyA));
    }
    // A test may lower the busy time-out; later tests get the normal one.
    void TearDown() override { JobEngine::ScheduledJobDAL::SetBusyTimeoutForTests(-1); }
    bool OpenStore(bool counters = false, bool trace = false) {
        return store->Open(db, counters, trace);
    }
    bool HasLine(const std::string& fragment) const {
        return !zvtest::LinesContaining(fragment).empty();
    }

    zvtest::TempFolder folder{"jobstore"};
    const std::string db = folder.str("jobs.db");
    RequestRecorder requests;
    std::unique_ptr<JobEngine::ScheduledJobStore> store =
        std::make_unique<JobEngine::ScheduledJobStore>();
};

}  // namespace storetest
