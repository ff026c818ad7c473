// The memory a large answer takes in a plug-in program on its way to the
// agent. The plug-in API's test program answers an "Answer" request with
// that many bytes of letters that compress little (CreateResponse,
// SetMessageData, Send of its last pointer), over its real socket to the
// plug-in client tests' agent helper, a process of its own that reads the
// whole answer back; the figure is the growth of the program's peak resident
// size (getrusage). Beside it, in the same run, the bare baseline: a child
// process that holds one text of the same size.
//
// Figures of one run on the development machine, 100 MiB: before the send
// took the message over and packed it in pieces, the program grew by
// 429 MiB, 4.26 times the bare 101 MiB (the response, the send work's copy
// of it, the XML text beside its earlier buffer while it grew, then the
// packed bytes); now by
// 200 MiB, 1.99 times: the response, which a failed send hands back whole,
// and the XML text it is packed from.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/host/directories.h"
#include "figures_reporter.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
using Clock = std::chrono::steady_clock;

long PeakKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The agent helper with the program as its child, talked to line by line;
// killed and reaped at the end.
class AgentHelper {
public:
    explicit AgentHelper(std::vector<std::string> argv) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(&a[0]);
        cargv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~AgentHelper() {
        if (m_in >= 0) ::close(m_in);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }
    AgentHelper(const AgentHelper&) = delete;
    AgentHelper& operator=(const AgentHelper&) = delete;

    bool WriteLine(const std::string& line) {
        const std::string text = line + "\n";
        return ::write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // The next line that starts with the prefix; empty at the end or after
    // a minute.
    std::string Await(const std::string& prefix) {
        const auto end = Clock::now() + std::chrono::seconds(60);
        std::string line;
        while (Clock::now() < end) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd p = {m_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            char c;
            if (::read(m_out, &c, 1) != 1) return std::string();
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line.rfind(prefix, 0) == 0) return line;
            line.clear();
        }
        return std::string();
    }
    // The program's peak resident size in KiB; -1 without an answer.
    long ProgramPeak(const std::string& id) {
        WriteLine("message MessageType=Peak;MessageId=" + id + " nowait");
        const std::string line = Await("peak ");
        return line.empty() ? -1 : std::stol(line.substr(5));
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

void RecordGrowth(benchmark::State& state, long kib) {
    const double bytes = static_cast<double>(state.range(0)) * kMiB;
    state.counters["grown_MiB"] = static_cast<double>(kib) / 1024.0;
    state.counters["per_answer_byte"] = static_cast<double>(kib) * 1024.0 / bytes;
}

// The baseline: one text of the answer's size, held by a child of its own.
void BM_BareText(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * kMiB;
    for (auto _ : state) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            const long before = PeakKiB();
            std::string text(bytes, 'x');
            benchmark::DoNotOptimize(text.data());
            const long grown = PeakKiB() - before;
            ::_exit(::write(fds[1], &grown, sizeof grown) == sizeof grown ? 0 : 1);
        }
        ::close(fds[1]);
        long grown = -1;
        const bool read = ::read(fds[0], &grown, sizeof grown) == sizeof grown;
        ::close(fds[0]);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        if (!read || grown < 0) {
            state.SkipWithError("the child did not report");
            return;
        }
        RecordGrowth(state, grown);
    }
}
BENCHMARK(BM_BareText)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PluginAnswer(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * kMiB;
    const std::string pid = std::to_string(::getpid());
    for (auto _ : state) {
        AgentHelper agent({ZV_PLUGIN_AGENT_HELPER, "YWAMB" + pid, "0b5e55ed-mb-" + pid + ".YWWP",
                           ZV_PLUGIN_API_PROGRAM, "plugin:loglevel=0"});
        if (agent.Await("connected").empty()) {
            state.SkipWithError("the program did not connect");
            return;
        }
        const long before = agent.ProgramPeak("5e7d3c1a-0000-4000-8000-0000000000b1");
        agent.WriteLine(
            "message MessageType=Answer;MessageId=5e7d3c1a-0000-4000-8000-0000000000b2;"
            "MessageData=" +
            std::to_string(bytes) + " nowait");
        const bool arrived = !agent.Await("p2a Answer ").empty();
        const long after = agent.ProgramPeak("5e7d3c1a-0000-4000-8000-0000000000b3");
        if (!arrived || before < 0 || after < 0) {
            state.SkipWithError("the answer did not reach the agent's side");
            return;
        }
        RecordGrowth(state, after - before);
    }
}
BENCHMARK(BM_PluginAnswer)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

void PrintRatio(const FiguresReporter& figures) {
    const double answer = figures.Figure("BM_PluginAnswer", "grown_MiB");
    const double bare = figures.Figure("BM_BareText", "grown_MiB");
    if (answer > 0 && bare > 0) {
        std::printf(
            "A 100 MiB answer grew the plug-in program by %.0f MiB; one bare text of it by "
            "%.0f MiB; ratio %.2f\n",
            answer, bare, answer / bare);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The helper and the program share an application-data folder of the
    // run's own (their sockets, the data objects' temporary files).
    std::string folder =
        (boost::filesystem::temp_directory_path() / "zv-bench-answer-XXXXXX").string();
    if (::mkdtemp(&folder[0]) == nullptr) return 1;
    boost::filesystem::create_directories(boost::filesystem::path(folder) / "tmp");
    ::setenv(zv::directories::kAppDataEnvironmentVariable, folder.c_str(), 1);
    const int rc = RunWithFigures(argc, argv, PrintRatio);
    boost::filesystem::remove_all(folder);
    return rc;
}
