// A large answer on its way from a plug-in program to the agent: the
// program holds the answer's text once beside one form of it for the
// transport, not one copy for every layer it passes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "agent_side_peer.h"
#include "app_data.h"
#include "temp_folder.h"

namespace {

// The program's peak resident size in KiB, -1 without an answer.
long Peak(pluginapitest::AgentSidePeer& agent, const std::string& id) {
    agent.WriteLine("message MessageType=Peak;MessageId=" + id + " nowait");
    const std::string line = agent.Await("peak ");
    return line.empty() ? -1 : std::stol(line.substr(5));
}

// Held in as many copies as layers, a 64 MiB answer took the program about
// four times its size (the response, the send's own copy of it, the XML
// text and the packed bytes); now the response and the XML text.
TEST(PluginAnswer, ALargeAnswerTakesLessThanThreeTimesItsSizeOnItsWay) {
    zvtest::ProcessAppData();
    zvtest::TempFolder logs("plugin-answer");
    pluginapitest::AgentSidePeer agent("am", logs.str("plugin"), "28");
    ASSERT_FALSE(agent.Await("pid ").empty()) << ::testing::PrintToString(agent.seen);
    ASSERT_FALSE(agent.Await("connected").empty()) << ::testing::PrintToString(agent.seen);

    const long before = Peak(agent, "5e7d3c1a-0000-4000-8000-000000000001");
    ASSERT_GT(before, 0) << ::testing::PrintToString(agent.seen);
    constexpr std::size_t kAnswerBytes = 64u << 20;
    agent.WriteLine(
        "message MessageType=Answer;MessageId=5e7d3c1a-0000-4000-8000-000000000002;"
        "MessageData=" +
        std::to_string(kAnswerBytes) + " nowait");
    // The agent's side read the whole answer back from its packed form.
    ASSERT_FALSE(agent.Await("p2a Answer ", std::chrono::seconds(90)).empty())
        << ::testing::PrintToString(agent.seen);
    const long after = Peak(agent, "5e7d3c1a-0000-4000-8000-000000000003");
    ASSERT_GT(after, 0) << ::testing::PrintToString(agent.seen);
    const long grownKiB = after - before;
    EXPECT_LT(grownKiB, static_cast<long>(3 * kAnswerBytes / 1024))
        << "peak " << before << " KiB before, " << after << " KiB after";
    agent.CloseInput();
    EXPECT_EQ(0, agent.Wait(std::chrono::seconds(30)));
}

}  // namespace
