// What a large message costs the agent on its way between the server and a
// plug-in: the real agent on the loopback hub with the plug-in API's test
// plug-in, one message of 16 MiB of data in each direction (the plug-in's
// message to the server, the server's message to the plug-in). The agent's
// peak memory (VmHWM, reset to its resident size just before the message is
// sent) may grow by a few copies of the message (its packed chunks as they
// come, its text, its properties, its packed form for the next peer), not by
// the many a reader, a router and a sender make when none is freed once the
// next exists. The data is random Base64-like text, so that packing it
// saves no more than it does for a job's output.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent_hub_support.h"
#include "peak_memory.h"
#include "temp_folder.h"

// Named, not anonymous: the test files are built as one unit.
namespace agentmemory {

using namespace std::chrono_literals;
using namespace programtest;

constexpr char kPluginId[] = "MemTest";
constexpr char kLargeType[] = "LargeData";
constexpr std::uint64_t kSize = 16u * 1024 * 1024;

// Random letters, digits, "-" and "_".
std::string RandomText(std::size_t size) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::mt19937_64 random(84);
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t bits = random();
        for (std::size_t j = i; j < i + 8 && j < size; ++j, bits >>= 6)
            text[j] = kAlphabet[bits & 63];
    }
    return text;
}

// The environment of the agent: AddressSanitizer's quarantine keeps freed
// blocks resident, which would count every copy ever made, not those alive
// at once.
std::vector<std::string> AgentEnvironment() {
#if defined(__SANITIZE_ADDRESS__)
    const char* asan = ::getenv("ASAN_OPTIONS");
    std::string options = asan != nullptr ? asan : "";
    options += std::string(options.empty() ? "" : ":") + "quarantine_size_mb=0";
    return {"ASAN_OPTIONS=" + options};
#else
    return {};
#endif
}

// The bound of the growth, in multiples of the data: two whole forms of the
// message (its text and its properties, or its properties and their packed
// text) and half of one for the margin (an agent that kept one more whole
// form passes it). A sanitizer's shadow memory grows with the
// memory it watches: a quarter more under AddressSanitizer, twice as much
// again under ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
constexpr double kBoundFactor = 2.5 * 3;
#elif defined(__SANITIZE_ADDRESS__)
constexpr double kBoundFactor = 2.5 * 1.25;
#else
constexpr double kBoundFactor = 2.5;
#endif

TEST(AgentMemory, ALargeMessageRaisesTheAgentsPeakByFewCopiesOfIt) {
    Certificates certificates;
    // The hub keeps a message that comes in chunks in a file of its data
    // folder until it is whole.
    const zvtest::TempFolder hubData;
    boost::filesystem::create_directories(hubData.str("tmp"));
    ::setenv("zviagent_appdata", hubData.str().c_str(), 1);
    HubProcess hub(HubOptions(certificates, CaIdentity(certificates), "SRVA"));
    ::unsetenv("zviagent_appdata");
    AgentFolder folder("");
    const zvtest::TempFolder records("zv-e2e-mem");
    PluginInstall plugin;
    plugin.program = ZV_API_TEST_PLUGIN;
    plugin.id = kPluginId;
    plugin.sub = "mem";
    plugin.fileName = "memtest";
    plugin.arguments =
        ProbeArguments(records.str(), std::string("answer:") + kLargeType + ",norecord");
    plugin.manifestExtra = ",\"watchDogInterval\":\"none\",\"idleShutdownTimeout\":\"none\"";
    InstallPlugin(folder, plugin);
    Configure(folder, {{hub.Port(), "SRVA"}}, true, kAgentId, "");
    AgentRun run(folder, AgentArguments(), AgentEnvironment());
    std::size_t at = 0;
    // Registered once the agent's answer to a message for the plug-in is
    // the plug-in's own.
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] {
            const auto answer =
                AskAgent(hub, kLargeType, "ready", at, std::string("RecipientId=") + kPluginId);
            return answer.has("MessageData") &&
                   answer.at("MessageData").to_string().find("api_test_plugin") !=
                       std::string::npos;
        },
        60s))
        << TaskLines(hub) << folder.Log();

    const std::string data = RandomText(kSize);
    const auto mib = [](std::uint64_t bytes) { return std::to_string(bytes / 1024 / 1024); };
    struct Way {
        const char* name;
        bool toServer;
    };
    for (const Way way : {Way{"plug-in to server", true}, Way{"server to plug-in", false}}) {
        SCOPED_TRACE(way.name);
        const std::uint64_t base = ResetPeak(run.Pid());
        ASSERT_NE(0u, base);
        if (way.toServer) {
            const std::string path = records.str(std::string("send.") + kPluginId);
            zvtest::WriteFile(path + ".new",
                              "- " + std::string(kLargeType) + " " + data + " to=server\n");
            std::rename((path + ".new").c_str(), path.c_str());
            const std::string line = hub.WaitForLine(data.substr(0, 4096), 120s, &at);
            ASSERT_FALSE(line.empty()) << zvtest::ReadFile(records.str("events"));
        } else {
            const auto answer = AskAgent(hub, kLargeType, data, at,
                                         std::string("RecipientId=") + kPluginId, nullptr, 120s);
            ASSERT_TRUE(answer.has("MessageData")) << folder.Log().substr(0, 20000);
        }
        const std::uint64_t growth = StatusBytes(run.Pid(), "VmHWM") - base;
        RecordProperty(std::string(way.toServer ? "ToServer" : "ToPlugin") + "GrowthMiB",
                       mib(growth));
        EXPECT_LE(static_cast<double>(growth), kBoundFactor * kSize)
            << "the agent's peak grew by " << mib(growth) << " MiB for a message of " << mib(kSize)
            << " MiB";
    }
    StopAgent(run);
}

}  // namespace agentmemory
