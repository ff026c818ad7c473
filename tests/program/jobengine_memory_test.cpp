// What a large job result costs the processes it passes: a job whose
// result carries 10 MiB of data, run by the real engine under the real
// agent on the loopback hub. The engine's peak memory (VmHWM, reset to its
// resident size just before the job is added) may grow by a few copies of
// the result on its way (the program's output, the record's text, the
// message and its travelling form), not by the many copies the parsers,
// encoders and senders make when none is freed once the next exists. The
// record is Base64, a third larger than the data, and two forms of it meet
// on the way (its text beside the row the database makes of it, or the
// message beside its travelling form): 2.7 times the data, bounded at 3.
// Under AddressSanitizer (its quarantine off for the programs started here,
// its red zones and shadow on) the bound is 4; under ThreadSanitizer, whose
// shadow of the heap is several times the heap itself, the figure is only
// recorded. The agent's rise is recorded.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "jobengine_support.h"
#include "peak_memory.h"
#include "temp_folder.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// The bound on the engine's rise, in multiples of the data's size:
// AddressSanitizer's shadow and red zones grow with every block held.
constexpr std::uint64_t kBoundInSizes = kAddressSanitizer ? 4 : 3;

// AddressSanitizer keeps freed blocks in its quarantine, resident, so the
// peak would add up every copy ever made: the programs this test starts
// (which inherit its environment) free theirs at once, as the C library
// does.
class FreedBlocksGoAtOnce {
public:
    FreedBlocksGoAtOnce() {
        if (!kAddressSanitizer) return;
        const char* current = std::getenv("ASAN_OPTIONS");
        m_had = current != nullptr;
        if (m_had) m_saved = current;
        const std::string options =
            (m_had ? m_saved + ":" : std::string()) + "quarantine_size_mb=0";
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    ~FreedBlocksGoAtOnce() {
        if (!kAddressSanitizer) return;
        if (m_had) {
            ::setenv("ASAN_OPTIONS", m_saved.c_str(), 1);
        } else {
            ::unsetenv("ASAN_OPTIONS");
        }
    }
    FreedBlocksGoAtOnce(const FreedBlocksGoAtOnce&) = delete;
    FreedBlocksGoAtOnce& operator=(const FreedBlocksGoAtOnce&) = delete;

private:
    bool m_had = false;
    std::string m_saved;
};

using namespace std::chrono_literals;
using namespace programtest;

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line.substr(0, 600) + "\n";
    return text;
}

TEST(JobEngineMemory, ALargeResultRaisesTheEnginesPeakByFewCopiesOfIt) {
    constexpr std::uint64_t kSize = 10u * 1024 * 1024;
    // The hub keeps a message that comes in chunks in a file of its data
    // folder until it is whole.
    const zvtest::TempFolder hubData;
    pid_t engine = 0;
    std::unique_ptr<JobEngineAgent> started;
    {
        const FreedBlocksGoAtOnce freed;
        ::setenv("zviagent_appdata", hubData.str().c_str(), 1);
        started = std::make_unique<JobEngineAgent>();
        ::unsetenv("zviagent_appdata");
        StartToScheduler(*started, engine);
    }
    if (HasFatalFailure()) return;
    JobEngineAgent& agent = *started;
    const pid_t agentPid = agent.run->Pid();
    zvtest::WriteFile(agent.TestDir() + "/large.size", std::to_string(kSize));

    const std::uint64_t engineBase = ResetPeak(engine);
    const std::uint64_t agentBase = ResetPeak(agentPid);
    ASSERT_NE(0u, engineBase);
    ASSERT_NE(0u, agentBase);
    const std::string id = AddedJobId(agent.Ask("AddJob", JobRequest(kLargeJobType)));
    ASSERT_FALSE(id.empty()) << agent.Diagnostics();
    // The engine's part is over once its send of the message to the agent
    // has completed.
    ASSERT_TRUE(agent.WaitLog("storing results, msgId: ", 1, 120s)) << agent.Diagnostics();
    const std::string stored = LinesWith(agent.Log(), "storing results, msgId: ").front();
    std::string messageId = stored.substr(stored.rfind(' ') + 1);
    while (!messageId.empty() && std::isspace(static_cast<unsigned char>(messageId.back()))) {
        messageId.pop_back();
    }
    ASSERT_TRUE(PollUntil(
        [&] {
            for (const auto& line : LinesWith(agent.Log(), "send status [1]")) {
                if (line.find("MessageID [" + messageId + "]") != std::string::npos) return true;
            }
            return false;
        },
        120s))
        << messageId << "\n"
        << Joined(LinesWith(agent.Log(), "send status"));
    const std::uint64_t engineGrowth = StatusBytes(engine, "VmHWM") - engineBase;
    // The agent's figure so far, for the record only.
    const std::uint64_t agentGrowth = StatusBytes(agentPid, "VmHWM") - agentBase;
    // The stored record holds the whole output in Base64 (not the error of
    // a limit).
    const auto lengths = agent.Query("select length(Results) from JobResults");
    ASSERT_EQ(1u, lengths.size());
    EXPECT_LT((kSize + 2) / 3 * 4, std::stoull(lengths.front()));
    const auto mib = [](std::uint64_t bytes) { return std::to_string(bytes / 1024 / 1024); };
    RecordProperty("EngineGrowthMiB", mib(engineGrowth));
    RecordProperty("AgentGrowthMiB", mib(agentGrowth));
    if (!kThreadSanitizer) {
        EXPECT_LE(engineGrowth, kBoundInSizes * kSize)
            << "the engine's peak grew by " << mib(engineGrowth) << " MiB for a result of "
            << mib(kSize) << " MiB (the agent's by " << mib(agentGrowth) << " MiB)";
    }
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
}

}  // namespace
