// An idle provisioning run: the provisioning executer started, its client
// loop connected to the loopback test hub in provisioning mode, the request
// acknowledged and no task sent, as an agent waits for the server to
// provision it. Measured from /proc over a window (60 s unless given as the
// first argument): CPU seconds and wake-ups per second (voluntary and
// involuntary context switches) of the executer's "ProvTE" threads and the
// provisioning queue processor's "ProvQP" threads, beside a plain thread in
// the same process that sleeps 500 ms at a time (the queue processor's
// wake-up interval), and the process's resident memory.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "HubCertificates.h"
#include "HubTasks.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/provisioning/ProvisioningTrust.h"
#include "TestHub.h"

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

constexpr auto kReferenceInterval = 500ms;

struct Folder {
    Folder() {
        char pattern[] = "/tmp/bench-provisioning-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~Folder() {
        boost::system::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string path;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Switches and CPU ticks of the process's threads, summed per thread name.
struct Group {
    unsigned threads = 0;
    unsigned long long switches = 0;
    unsigned long long ticks = 0;
};
using Sample_t = std::map<std::string, Group>;

Sample_t TakeSample() {
    Sample_t sample;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        const std::string task = entry.path().string();
        std::string name = ReadFile(task + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        Group& group = sample[name];
        ++group.threads;
        std::istringstream status(ReadFile(task + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                group.switches += std::stoull(line.substr(line.find(':') + 1));
            }
        }
        // utime and stime are the 12th and 13th fields after the name's ")".
        const std::string stat = ReadFile(task + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        for (int i = 1; i <= 13 && (fields >> field); ++i) {
            if (i == 12) utime = std::stoull(field);
            if (i == 13) stime = std::stoull(field);
        }
        group.ticks += utime + stime;
    }
    return sample;
}

std::string ResidentMemory() {
    std::istringstream status(ReadFile("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            const auto start = line.find_first_not_of(" \t", 6);
            return line.substr(start);
        }
    }
    return "?";
}

// The threads of that name and those named "<name>|..." (a pool's
// scheduler thread "<pool>|CS"), summed.
Group Sum(const Sample_t& sample, const std::string& prefix) {
    Group sum;
    for (const auto& group : sample) {
        const std::string& name = group.first;
        if (name != prefix && name.rfind(prefix + "|", 0) != 0) continue;
        sum.threads += group.second.threads;
        sum.switches += group.second.switches;
        sum.ticks += group.second.ticks;
    }
    return sum;
}

void Report(const std::string& label, const Sample_t& before, const Sample_t& after,
            const std::string& prefix, double seconds) {
    const Group start = Sum(before, prefix);
    const Group end = Sum(after, prefix);
    if (end.threads == 0) {
        std::printf("  %-28s no threads\n", label.c_str());
        return;
    }
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf("  %-28s threads %u, wake-ups per second %.2f, CPU seconds %.3f\n", label.c_str(),
                end.threads, static_cast<double>(end.switches - start.switches) / seconds,
                static_cast<double>(end.ticks - start.ticks) / ticks);
}

}  // namespace

int main(int argc, char** argv) {
    const int window = argc > 1 ? std::atoi(argv[1]) : 60;
    if (window <= 0) {
        std::cerr << "usage: bench_provisioning_idle [seconds]\n";
        return 2;
    }
    const Folder folder;
    const zvtesthub::HubCertificates certificates(folder.path);
    zvtesthub::HubOptions options;
    options.certificateChainFile = certificates.caFile;
    options.privateKeyFile = certificates.caKeyFile;
    options.clientCaFile = certificates.caFile;
    options.requireClientCertificate = false;
    options.mode = zvtesthub::HubMode::Queue;
    zvtesthub::TestHub hub(options);
    hub.Start();
    zvtesthub::HubTasks tasks(hub.Processor(), [](const std::string&) {});

    auto& executer = *ProvisionClientLib::ProvisionTaskExecuter::instance();
    executer.GetProvider().fips = false;
    executer.Start(false, 17790);
    ProvisionClientLib::ProvisioningTrust_t trust;
    trust.allowUnverified = true;  // the hub's own CA is in no trust store
    executer.SetProvisioningTrust(trust);
    executer.GetTargetProvider().SetTargets(ProvisionClientLib::ConnectionInfo_t(
        "", "127.0.0.1", std::to_string(hub.Port()), "https", "1", "hub"));
    executer.ResetProvision();
    executer.CreateAsyncClient("bench-agent", "");
    if (!executer.CreateRequestProvisionWork(1, 20000, nullptr) ||
        executer.WaitProvisionWork(30000, nullptr) != 0 ||
        tasks.Snapshot().provisionRequests.empty()) {
        std::cerr << "the provisioning request did not reach the hub\n";
        return 1;
    }

    std::atomic<bool> stop{false};
    std::thread reference([&stop] {
        ::pthread_setname_np(::pthread_self(), "RefSleep");
        while (!stop.load()) std::this_thread::sleep_for(kReferenceInterval);
    });
    std::this_thread::sleep_for(2s);  // the start-up works end

    const Sample_t before = TakeSample();
    std::this_thread::sleep_for(std::chrono::seconds(window));
    const Sample_t after = TakeSample();
    const std::string rss = ResidentMemory();

    std::printf("idle provisioning run over %d s (client loop connected, request acknowledged)\n",
                window);
    Report("executer (ProvTE)", before, after, "ProvTE", window);
    Report("queue processor (ProvQP)", before, after, "ProvQP", window);
    Report("plain thread, 500 ms", before, after, "RefSleep", window);
    for (const auto& group : after) {
        const std::string& name = group.first;
        // A pool's scheduler thread is counted with its pool.
        const std::string pool = name.substr(0, name.find('|'));
        if (pool == "ProvTE" || pool == "ProvQP" || name == "RefSleep" ||
            (pool != name && after.count(pool) != 0)) {
            continue;
        }
        Report("other: " + name, before, after, name, window);
    }
    std::printf("  resident memory:             %s\n", rss.c_str());

    stop.store(true);
    reference.join();
    executer.StopAsyncClient();
    executer.Stop(5000);
    executer.GetDeferredErrorClients().StopAll();
    ProvisionClientLib::ProvisionTaskExecuter::destroy();
    return 0;
}
