// The agent's counter commands: print, export, reset and clean up.
#include <gtest/gtest.h>

#include <limits>

#include "Agent.Interprocess.Comm/PerformanceCounters.h"
#include "Agent.Interprocess.Comm/PerformanceCountersHelper.h"
#include "console_capture.h"
#include "ipc_test_support.h"
#include "temp_folder.h"

namespace {

namespace helper = zvIPC::PerformanceCountersHelper;
using zvIPC::PerformanceCounters;

const char kAgent[] = "Zorvik: Agent Message Counters";

class ReportingTest : public ipctest::CounterTest {
protected:
    // The agent's category as the agent sets it up.
    void CountAsAgent(unsigned long sent) {
        PerformanceCounters counters(
            {"Messages Received", "Messages Sent", "Exchange Received", "Exchange Sent"});
        counters.SetValue(kAgent, "Messages Sent", sent);
        counters.SetValue(kAgent, "Exchange Received", 3);
    }
};

TEST_F(ReportingTest, KnownCategoriesAndThePrefixCheck) {
    const auto all = helper::AllCategories();
    ASSERT_EQ(7u, all.size());
    EXPECT_EQ(kAgent, all[0]);
    EXPECT_EQ("Zorvik: Job Results", all[6]);
    for (const auto& c : all) EXPECT_TRUE(helper::IsKnownCategory(c));
    EXPECT_TRUE(helper::IsKnownCategory("Zorvik: Plugin Message Counters (Other)"));
    EXPECT_TRUE(helper::IsKnownCategory("Zorvik:"));
    EXPECT_FALSE(helper::IsKnownCategory(""));
    EXPECT_FALSE(helper::IsKnownCategory("Zorvik"));
    EXPECT_FALSE(helper::IsKnownCategory("zorvik: Agent Message Counters"));
}

TEST_F(ReportingTest, ConsoleLinesAreSortedAndFull) {
    CountAsAgent(std::numeric_limits<unsigned long>::max());
    zvtest::ConsoleRedirect console("");
    helper::PrintCountersToConsole({kAgent, "Zorvik: Plugin Message Counters (Test)", "Other"});
    EXPECT_EQ(std::string("Category: ") + kAgent +
                  "\n"
                  "\tExchange Received\t3\n"
                  "\tExchange Sent\t0\n"
                  "\tMessages Received\t0\n"
                  "\tMessages Sent\t18446744073709551615\n"
                  "Performance counter category [Other] does not exist.\n",
              console.output());
    EXPECT_TRUE(zvtest::AnyLogContains(
        "category [Zorvik: Plugin Message Counters (Test)] does not exist or empty"));
    EXPECT_FALSE(ipctest::ShmExists(Segment("Zorvik: Plugin Message Counters (Test)")));
}

TEST_F(ReportingTest, ExportWritesEveryKnownCategory) {
    zvtest::TempFolder folder;
    const auto empty = folder.str("empty.xml");
    helper::ExportCountersToXml(helper::AllCategories(), empty);
    std::string expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<Zorvik_Agent_Performance_Counters>\n"
        " <Version>1.0</Version>\n";
    for (const auto& c : helper::AllCategories()) expected += " <Category Name=\"" + c + "\"/>\n";
    expected += "</Zorvik_Agent_Performance_Counters>\n";
    EXPECT_EQ(expected, zvtest::ReadFile(empty));

    CountAsAgent(std::numeric_limits<unsigned long>::max());
    const auto full = folder.str("full.xml");
    helper::ExportCountersToXml({kAgent, "Not a category"}, full);
    EXPECT_EQ(std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                          "<Zorvik_Agent_Performance_Counters>\n"
                          " <Version>1.0</Version>\n"
                          " <Category Name=\"") +
                  kAgent +
                  "\">\n"
                  "  <Counter Name=\"Exchange Received\" Value=\"3\"/>\n"
                  "  <Counter Name=\"Exchange Sent\" Value=\"0\"/>\n"
                  "  <Counter Name=\"Messages Received\" Value=\"0\"/>\n"
                  "  <Counter Name=\"Messages Sent\" Value=\"18446744073709551615\"/>\n"
                  " </Category>\n"
                  "</Zorvik_Agent_Performance_Counters>\n",
              zvtest::ReadFile(full));
}

TEST_F(ReportingTest, ExportIntoAMissingFolderThrowsAfterTheErrorLine) {
    zvtest::TempFolder folder;
    EXPECT_THROW(helper::ExportCountersToXml({kAgent}, folder.str("missing/out.xml")),
                 std::exception);
    const auto lines = zvtest::LinesContaining("exception [ ");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].text.find("cannot open file"));
    EXPECT_EQ(ywCore::logger::error, lines[0].level);
}

TEST_F(ReportingTest, CleanupTwiceLogsTrueThenFalse) {
    CountAsAgent(1);
    helper::DeleteCounters();
    auto status = zvtest::TakeLogTexts();
    EXPECT_NE(status.end(), std::find(status.begin(), status.end(),
                                      "removing shared memory object [" +
                                          zvIPC::PerfMonCatalogMutexName() + "], status [true]"));
    EXPECT_NE(status.end(),
              std::find(status.begin(), status.end(),
                        "removing shared memory object [" + Segment(kAgent) + "], status [true]"));
    helper::DeleteCounters();
    const auto second = zvtest::LinesContaining("removing shared memory object [");
    ASSERT_EQ(8u, second.size());
    for (const auto& line : second) EXPECT_NE(std::string::npos, line.text.find("[false]"));
}

TEST_F(ReportingTest, ResetZeroesWhatAnotherProcessCountedAndCreatesNothing) {
    const auto category = std::string("Zorvik: Plugin Message Counters (Test)");
    auto args = PeerNames();
    args.insert(args.begin(), "count");
    args.insert(args.end(), {category, "Messages Sent", "25"});
    ipctest::Peer peer(args);
    ASSERT_EQ("done", peer.ReadLine());
    ASSERT_EQ(25u, PerformanceCounters().GetValue(category, "Messages Sent"));

    helper::ResetCounters();
    EXPECT_EQ(0u, PerformanceCounters().GetValue(category, "Messages Sent"));
    for (const auto& c : helper::AllCategories()) {
        if (c != category) {
            EXPECT_FALSE(ipctest::ShmExists(Segment(c))) << c;
        }
    }
}

}  // namespace
