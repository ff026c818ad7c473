// What large messages cost the discovery program under the real agent on
// the loopback hub: a machine-information answer of 10 MiB and a package
// request of 10 MiB. The program's peak memory (VmHWM, reset to its
// resident size just before the request) may grow by a few copies of the
// message on its way (the answer text, the message, its travelling form;
// the request as received, as the operation's text, its parsed form), not
// by the copies that a copy kept beside a moved one, or a whole message in
// a log line, add. The program logs verbosely here. The answer raises the
// peak by about 2.7 times its size (its text and the message's packed form)
// and the request by about 2 times (the message's text as read, and the
// value the message keeps); the bounds are 4 and 3 times, and the figures
// are recorded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <fstream>
#include <string>

#include "discovery_support.h"
#include "peak_memory.h"

namespace {

using namespace programtest;

constexpr std::uint64_t kSize = 10u * 1024 * 1024;

// The one process that runs the installed discovery program; 0 when there
// is none or more than one.
pid_t DiscoveryPid(const DiscoveryAgent& agent) {
    const std::string program = boost::filesystem::canonical(agent.Plugins() + "/" + kDiscoveryId +
                                                             "/" + kDiscoveryFileName)
                                    .string();
    pid_t found = 0;
    int count = 0;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        char target[4096];
        const ssize_t n = ::readlink(("/proc/" + name + "/exe").c_str(), target, sizeof(target));
        if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != program) continue;
        found = static_cast<pid_t>(std::stol(name));
        ++count;
    }
    return count == 1 ? found : 0;
}

// Waits until the program's log holds the text, reading the hub's output
// meanwhile: the hub writes each message it receives as one line, and a
// hub whose output nobody reads stops taking commands.
bool WaitLogReadingHub(DiscoveryAgent& agent, const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + zvtest::Scaled(std::chrono::seconds(50));
    while (std::chrono::steady_clock::now() < end) {
        if (!LinesWith(agent.Log(), text).empty()) return true;
        agent.hub.Drain(std::chrono::milliseconds(200));
    }
    return false;
}

// Sends the server request and waits until the program's send of its
// answer to the agent has completed: the program's part is over then. The
// answer's data length as the program's log line gives it; 0 when the
// answer was not sent in time.
std::uint64_t AnswerSent(DiscoveryAgent& agent, const std::string& type, const std::string& data,
                         const std::string& extra) {
    const std::string request = agent.Post(type, data, "RecipientId=Discovery " + extra);
    if (request.empty()) return 0;
    const std::string sending = "response to [" + request + "], data length [";
    if (!WaitLogReadingHub(agent, sending)) return 0;
    const std::string line = LinesWith(agent.Log(), sending).front();
    const std::string id = line.substr(line.find("], id [") + 7, 36);
    const std::uint64_t length = std::stoull(line.substr(line.find(sending) + sending.size()));
    return WaitLogReadingHub(agent, "send status [1], MessageID [" + id + "]") ? length : 0;
}

// The end of the program's log, for failure messages.
std::string LogTail(const DiscoveryAgent& agent) {
    const std::string log = agent.Log();
    return log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
}

std::string Mib(std::uint64_t bytes) {
    return std::to_string(bytes / 1024 / 1024);
}

TEST(DiscoveryMemory, LargeMessagesRaiseThePluginsPeakByFewCopiesOfThem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep freed blocks for a while and their
    // shadow memory grows with what the program touches: the figure would
    // not be the program's.
    GTEST_SKIP() << "peak memory is not the program's under a sanitizer";
#endif
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    agent.Start();
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();
    const pid_t plugin = DiscoveryPid(agent);
    ASSERT_NE(0, plugin);

    // A package request of one package that is not installed, with a long
    // description: it comes as a file of the chunked transfer.
    {
        const std::string head = "{\"plugins\":[{\"id\":\"absent\",\"description\":\"";
        const std::string tail = "\"}]}";
        std::string request = head;
        request.append(kSize - head.size() - tail.size(), 'd');
        request += tail;
        const std::uint64_t base = ResetPeak(plugin);
        ASSERT_NE(0u, base);
        ASSERT_NE(0u, AnswerSent(agent, "DetectPlugins", request, "Timeout=120")) << LogTail(agent);
        const std::uint64_t growth = StatusBytes(plugin, "VmHWM") - base;
        EXPECT_TRUE(agent.WaitLog("DetectPlugins result: 1")) << LogTail(agent);
        RecordProperty("PackageRequestGrowthMiB", Mib(growth));
        EXPECT_LE(growth, 3 * kSize) << "the plug-in's peak grew by " << Mib(growth)
                                     << " MiB for a request of " << Mib(kSize) << " MiB";
    }

    // The answer, last: the hub writes the large answer it gets as one line,
    // and does not read its commands while that line waits to be read. A
    // package list's line over and over, each quote and line end escaped in
    // the answer's text.
    {
        const std::string script =
            "yes '{\"name\":\"libexample-utils\",\"version\":\"2.36.1-8\"}' | head -c " +
            std::to_string(kSize) + "\n";
        const std::uint64_t base = ResetPeak(plugin);
        const std::uint64_t answer =
            AnswerSent(agent, "GetMachineInfo", ScriptData(script), "Timeout=120");
        const std::uint64_t growth = StatusBytes(plugin, "VmHWM") - base;
        // The output whole in the answer, escaped (not the error of a limit).
        ASSERT_LT(kSize, answer) << LogTail(agent);
        RecordProperty("MachineInfoAnswerMiB", Mib(answer));
        RecordProperty("MachineInfoGrowthMiB", Mib(growth));
        EXPECT_LE(growth, 4 * answer) << "the plug-in's peak grew by " << Mib(growth)
                                      << " MiB for an answer of " << Mib(answer) << " MiB";
    }
    StopAgent(*agent.run);
}

}  // namespace
