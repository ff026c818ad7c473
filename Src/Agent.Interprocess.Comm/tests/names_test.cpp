// Names of the endpoint pairs and the process-wide object names.
#include <gtest/gtest.h>

#include <sstream>

#include "Agent.Interprocess.Comm/IpcNames.h"
#include "log_capture.h"

namespace {

using zvIPC::NameHelper;

struct QueueNameCase {
    const char* endpoint;
    const char* suffix;
    int role;
    const char* expected;
};

TEST(IpcNames, QueueNameFollowsRoleEndpointAndSuffix) {
    const QueueNameCase cases[] = {
        {"ep1", "", 0, "Zorvik.ipc.ep1.in"},     {"ep1", "", 1, "Zorvik.ipc.ep1.out"},
        {"ep1", "", 2, "Zorvik.ipc.ep1.out"},    {"ep1", "", 3, "Zorvik.ipc.ep1.in"},
        {"ep1", "s", 0, "Zorvik.ipc.ep1.s.in"},  {"", "", 0, "Zorvik.ipc..in"},
        {"", "", 1, "Zorvik.ipc..out"},          {"ep1", "", 7, "Zorvik.ipc.ep1.out"},
        {"a b/c", "", 3, "Zorvik.ipc.a b/c.in"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, NameHelper::QueueName(c.endpoint, c.suffix,
                                                    static_cast<NameHelper::mq_t>(c.role)))
            << c.endpoint << " " << c.suffix << " " << c.role;
    }
    EXPECT_EQ("Zorvik.ipc.ep1.s.", NameHelper::QueuePrefix("ep1", "s"));
    // The socket file of a pair: the prefix without its last dot.
    EXPECT_EQ("Zorvik.ipc.ep1.s", NameHelper::PairName("ep1", "s"));
    EXPECT_EQ("Zorvik.ipc.ep1", NameHelper::PairName("ep1", ""));
    std::ostringstream out;
    NameHelper::WriteQueuePrefix(out, "ep1", "");
    EXPECT_EQ("Zorvik.ipc.ep1.", out.str());
}

TEST(IpcNames, QueueNameIsLoggedAtVerboseLevel) {
    ywCore::logger::destroy();
    zvtest::StartLogCapture(0x1F);
    NameHelper::QueueName("ep9", "", NameHelper::server_in);
    const auto lines = zvtest::LinesContaining("queue name [Zorvik.ipc.ep9.in]");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(ywCore::logger::verbose, lines[0].level);
    ywCore::logger::destroy();
}

TEST(IpcNames, ProcessWideNamesCarryThePlatformSuffix) {
    EXPECT_EQ("Zorvik.PerfMon.v1.x64", zvIPC::PerfMonName());
    EXPECT_EQ("Zorvik.PerfMonCatalog.v1.Mutex.x64", zvIPC::PerfMonCatalogMutexName());
    EXPECT_EQ("Zorvik.PerfMonCatalog.v1.x64", zvIPC::PerfMonCatalogName());
    EXPECT_EQ("Zorvik.Agent.SharedMemoryMessages.x64", zvIPC::SharedMemoryMessagesName());
    EXPECT_EQ("Zorvik.Agent.MessageQueue.x64", zvIPC::MessageQueueName());
    EXPECT_EQ("a.b", zvIPC::NameWithPlatformSuffix("a", "b"));
    zvIPC::SetPerfMonCatalogMutexName("my.mutex");
    EXPECT_EQ("my.mutex", zvIPC::PerfMonCatalogMutexName());
}

}  // namespace
