// The second process of the IPC tests and the counter tests.
//
//   ipc_test_peer serve <endpoint>
//       Creates the server end of the endpoint, writes "ready", and serves
//       until its standard input ends: a ping gets a text with a zero byte
//       in it, an exchange gets its command and data back unchanged.
//   ipc_test_peer cycle <endpoint>
//       A plug-in's client end: connects, pings (writes "ready" once the
//       ping is answered within a second, else "failed: " and the error),
//       then pings and exchanges 64 KiB in turn until it is killed.
//   ipc_test_peer wait-reply <endpoint>
//       Connects and sends an exchange with the command "block", then waits
//       for its reply until it is killed.
//   ipc_test_peer send-partial <endpoint>
//       Connects, writes the length word of a 1000-byte message and 10 of
//       its bytes, writes "sent", and waits until its standard input ends.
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

#include "Agent.Interprocess.Comm/IpcMqClient.h"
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

int Cycle(const std::string& endpoint) {
    zvIPC::MqClientBase client(endpoint, "", 10, 524288);
    const zvIPC::MqTimeouts first(boost::posix_time::milliseconds(50),
                                  boost::posix_time::seconds(1), nullptr);
    try {
        zvIPC::MqClientProxy<zvIPC::MqPing>(client).Execute({}, first);
    } catch (const std::exception& e) {
        Say((std::string("failed: ") + e.what()).c_str());
        return 1;
    }
    Say("ready");
    const zvIPC::MqTimeouts timeouts(boost::posix_time::milliseconds(50),
                                     boost::posix_time::seconds(60), nullptr);
    const zvIPC::MqExchange::Input input{"cycle", "cmd", std::vector<std::uint8_t>(65536, 7)};
    for (;;) {
        zvIPC::MqClientProxy<zvIPC::MqPing>(client).Execute({}, timeouts);
        zvIPC::MqClientProxy<zvIPC::MqExchange>(client).Execute(input, timeouts);
    }
}

int WaitReply(const std::string& endpoint) {
    zvIPC::MqClientBase client(endpoint, "", 10, 524288);
    const zvIPC::MqTimeouts timeouts(boost::posix_time::milliseconds(50),
                                     boost::posix_time::seconds(300), nullptr);
    zvIPC::MqClientProxy<zvIPC::MqExchange>(client).Execute({"waiter", "block", {}}, timeouts);
    return 1;
}

int SendPartial(const std::string& endpoint) {
    zvIPC::MqClientBase client(endpoint, "", 10, 524288);
    const std::uint8_t partial[14] = {0xE8, 0x03, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    if (::write(client.Stream().ConnectionFd(), partial, sizeof(partial)) !=
        static_cast<ssize_t>(sizeof(partial))) {
        return 1;
    }
    Say("sent");
    char c;
    while (::read(0, &c, 1) > 0) {
    }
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
    if (args.size() == 2 && args[0] == "cycle") return Cycle(args[1]);
    if (args.size() == 2 && args[0] == "wait-reply") return WaitReply(args[1]);
    if (args.size() == 2 && args[0] == "send-partial") return SendPartial(args[1]);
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
