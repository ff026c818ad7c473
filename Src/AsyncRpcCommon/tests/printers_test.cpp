// The diagnostic printers and the test data builders.
#include <gtest/gtest.h>

#include "AsyncRpcCommon/processors/PrintEvent.h"
#include "AsyncRpcCommon/processors/TestData.h"
#include "console_capture.h"
#include "processor_test_support.h"

namespace {

using namespace rpctest;
using zvtest::AnyLogContains;

using PrintersTest = RpcTest;

TEST_F(PrintersTest, LinesNameThePeerByTheProcessorsSide) {
    ServerQueueProcessorImpl server("S", 1, 2, 10);
    ClientQueueProcessorImpl client("C");
    QueueProcessorPrintEvent printer("Printer", false, true);
    const ClientInfo_t info;
    zvtest::ClearLog();
    printer.OnClientConnect(server, "dev1", info);
    printer.OnClientConnect(client, "dev2", info);
    printer.OnClientDisconnect(server, "dev3", info);
    printer.OnWakeup(client, 258, 7);
    const auto lines = zvtest::TakeLog();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].full, "Printer - Client with device ID [dev1] was connected");
    EXPECT_EQ(lines[1].full, "Printer - Server with device ID [dev2] was connected");
    EXPECT_EQ(lines[2].full.rfind(
                  "Printer - Client with device ID [dev3] was disconnected, timeout [", 0),
              0u);
    EXPECT_EQ(lines[3].full,
              "Printer - Client Queue Processor - OnWakeup, wait code [258], counter [7]");
    for (const auto& line : lines) EXPECT_EQ(line.level, ywCore::logger::info);

    // Without wake-ups and with the information level off: nothing.
    QueueProcessorPrintEvent("Quiet", false, false).OnWakeup(server, 0, 1);
    ywCore::logger::instance()->set_log_levels(ywCore::logger::error);
    printer.OnClientConnect(server, "dev4", info);
    EXPECT_TRUE(zvtest::LinesContaining("Quiet - ", zvtest::Part::Full).empty());
    EXPECT_TRUE(zvtest::LinesContaining("dev4", zvtest::Part::Full).empty());
}

TEST_F(PrintersTest, SessionLinesCarryTheDeviceAndTheResult) {
    ClientQueueProcessorImpl client("C");
    QueueProcessorPrintEvent printer("P", false, false);
    auto entry = std::make_shared<SessionEntry_t>(MemoryObject(5, "obj"), "sid");
    const SessionResult_t result(entry, kSessionSent, 0, "");
    printer.OnSendComplete(client, "devX", result);
    // The result's text holds elapsed times; its start is stable.
    const auto lines = zvtest::LinesContaining("P - Device ID [devX] - Data sent - session [sid]",
                                               zvtest::Part::Full);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].full.rfind("P - ", 0), 0u);

    // With echo the same line goes to standard output.
    zvtest::ConsoleRedirect console("");
    PrintSessionEvent("E", true).OnSessionComplete("devY", result);
    EXPECT_EQ(console.output().rfind("E - Device ID [devY] - Data sent - session [sid]", 0), 0u);
    EXPECT_EQ(console.output().back(), '\n');
}

TEST_F(PrintersTest, TestDataHoldsTheRepeatedPattern) {
    const auto creator = std::make_shared<TestDataCreator>();
    const auto data = BuildTestDataExact(creator, 3, 300, true, "pre");
    EXPECT_EQ(data->GetName(), "pre Data - #3 size (300) - mem (1)");
    byte_vector_t bytes;
    data->Read(0, 1000, bytes);
    ASSERT_EQ(bytes.size(), 300u);
    for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(bytes[i], static_cast<BYTE>(i % 256)) << i;
    EXPECT_EQ(data->GetPosition(), 300u);
    EXPECT_EQ(data->GetProperties().GetMap().size(), 3u);
    EXPECT_TRUE(AnyLogContains(
        "Data stream was generated: [pre Data - #3 size (300) - mem (1)], size [300]"));
    EXPECT_NE(std::dynamic_pointer_cast<CMemoryDataThrow>(data), nullptr);

    EXPECT_EQ(BuildTestData(creator, 1, 1, true, nullptr)->Length(), 0u);
    EXPECT_EQ(BuildTestData(creator, 1, 0, true, nullptr)->Length(), 0u);
    const auto two = BuildTestData(creator, 1, 2, true, nullptr)->Length();
    EXPECT_TRUE(two == 1 || two == 2) << two;
    // A file object when a name is given and memory is not asked for.
    const auto file = creator->Create(false, "named", CPropertyMap());
    EXPECT_FALSE(file->IsInMemory());
    EXPECT_EQ(SleepSeedText(5, 9), "Sleep [5]. Seed[9].");
}

// A data object that never grows.
class StuckData : public CMemoryData {
public:
    using CMemoryData::CMemoryData;
    using CMemoryData::Write;
    position_t Write(position_t pos, const BYTE*, std::size_t) override { return pos; }
};

class StuckCreator : public IDataCreator {
public:
    IDataExchange_ptr_t Create(bool, const utf_string& name, const CPropertyMap&) override {
        return std::make_shared<StuckData>(name);
    }
};

TEST_F(PrintersTest, FillingStopsWhenAWriteAddsNothing) {
    const auto data = BuildTestDataExact(std::make_shared<StuckCreator>(), 1, 1000, true, nullptr);
    EXPECT_EQ(data->Length(), 0u);
    EXPECT_TRUE(AnyLogContains("stopped growing at [0] of [1000] bytes"));
}

}  // namespace
