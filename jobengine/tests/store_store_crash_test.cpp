// Crash safety: a writer process killed with SIGKILL at random moments
// leaves a sound database that holds every result it reported as added and
// its 100 jobs all at the times of one round.
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store_test_support.h"

namespace {

using storetest::RunSqlite;

TEST(StoreCrashSafety, KilledWriterLeavesReportedResultsAndWholeTransactions) {
    zvtest::TempFolder folder("jobstore-crash");
    const std::string db = folder.str("jobs.db");
    std::mt19937 random(std::random_device{}());
    std::vector<std::string> reported;
    for (int kill = 0; kill < 10; ++kill) {
        {
            storetest::Child writer({ZV_STORE_CRASH_HELPER, db});
            ASSERT_TRUE(writer.WaitForLine("ready")) << "kill " << kill;
            const int lines = std::uniform_int_distribution<int>(1, 20)(random);
            std::string line;
            for (int n = 0; n < lines && writer.ReadLine(line); ++n) reported.push_back(line);
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
            writer.Kill();
            // Lines already written before the kill count as reported.
            while (writer.ReadLine(line, std::chrono::milliseconds(2000))) reported.push_back(line);
            EXPECT_EQ(-SIGKILL, writer.Wait()) << "kill " << kill;
        }
        ASSERT_EQ("ok", RunSqlite(db, "PRAGMA integrity_check;")) << "kill " << kill;
        EXPECT_EQ("100|1", RunSqlite(db,
                                     "SELECT count(*), count(DISTINCT LastExecution) "
                                     "FROM ScheduledJobs;"))
            << "kill " << kill;
        const std::string stored = "\n" + RunSqlite(db, "SELECT ExecId FROM JobResults;") + "\n";
        for (const auto& id : reported) {
            EXPECT_NE(std::string::npos, stored.find("\n" + id + "\n"))
                << "kill " << kill << ": " << id;
        }
    }
    EXPECT_FALSE(reported.empty());
}

}  // namespace
