// The second process of the IPC tests and the counter tests.
//
//   ipc_test_peer serve <endpoint>
//       Creates the server end of the endpoint, writes "ready", and serves
//       until its standard input ends: a ping gets a text with a zero byte
//       in it, an exchange gets its command and data back unchanged.
//   ipc_test_peer count <perfmon base> <catalog mutex> <category> <counter> <n>
//       Adds 1 to the counter n times (the category is created with the one
//       counter when missing), then writes "done".
//   ipc_test_peer create <perfmon base> <catalog mutex> <category> <counter>...
//       Creates the category with the counters, writes "done".
//   ipc_test_peer die-in-segment <perfmon base> <catalog mutex> <category> <counter>
//       Creates the category with the counter, writes "created", and ends
//       while it holds the segment's own lock.
//   ipc_test_peer lock-catalog <catalog mutex> [hold]
//       Locks the catalog mutex and ends without unlocking it; with "hold"
//       only once its standard input ends.
#include <poll.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/named_recursive_mutex.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Agent.Interprocess.Comm/IpcMqServer.h"
#include "Agent.Interprocess.Comm/IpcNames.h"
#include "Agent.Interprocess.Comm/PerformanceCounters.h"

namespace {

void Say(const char* word) {
    std::fputs(word, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// True once the parent has closed our standard input.
bool InputEnded() {
    pollfd in = {0, POLLIN, 0};
    if (::poll(&in, 1, 0) <= 0) return false;
    char c;
    return ::read(0, &c, 1) <= 0;
}

int Serve(const std::string& endpoint) {
    zvIPC::MqServerRegistration server(endpoint, "", 10, 524288);
    server.pingHandler = [](const zvIPC::MqPing::Input&) {
        return zvIPC::MqPing::Results{std::string("peer\0version", 12)};
    };
    server.exchangeHandler = [](const zvIPC::MqExchange::Input& input) {
        return zvIPC::MqExchange::Results{input.command, input.data};
    };
    Say("ready");
    const zvIPC::MqTimeouts timeouts(boost::posix_time::milliseconds(50),
                                     boost::posix_time::seconds(300), [] { return InputEnded(); });
    server.Serve(timeouts);
    return 0;
}

void UseNames(const char* base, const char* mutex) {
    zvIPC::SetPerfMonName(base);
    zvIPC::SetPerfMonCatalogMutexName(mutex);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "serve") return Serve(args[1]);
    if (args.size() == 6 && args[0] == "count") {
        UseNames(argv[2], argv[3]);
        zvIPC::PerformanceCounters counters({args[4]});
        const unsigned long n = std::strtoul(argv[6], nullptr, 10);
        for (unsigned long i = 0; i < n; ++i) counters.Increment(args[3], args[4], 1);
        Say("done");
        return 0;
    }
    if (args.size() >= 5 && args[0] == "create") {
        UseNames(argv[2], argv[3]);
        zvIPC::PerformanceCounters counters(std::vector<std::string>(args.begin() + 4, args.end()));
        counters.GetCounters(args[3]);
        Say("done");
        return 0;
    }
    if (args.size() == 5 && args[0] == "die-in-segment") {
        UseNames(argv[2], argv[3]);
        {
            zvIPC::PerformanceCounters counters({args[4]});
            counters.GetCounters(args[3]);
        }
        boost::interprocess::managed_shared_memory segment(
            boost::interprocess::open_only, (zvIPC::PerfMonName() + "." + args[3]).c_str());
        Say("created");
        auto die = [] { std::_Exit(0); };
        segment.get_segment_manager()->atomic_func(die);
        return 1;
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "lock-catalog") {
        boost::interprocess::named_recursive_mutex mutex(
            boost::interprocess::open_or_create, argv[2], boost::interprocess::permissions(0600));
        mutex.lock();
        Say("locked");
        if (args.size() == 3) {
            char c;
            while (::read(0, &c, 1) > 0) {
            }
        }
        std::_Exit(0);
    }
    std::fputs("usage: see the head of ipc_test_peer.cpp\n", stderr);
    return 2;
}
