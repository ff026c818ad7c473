// Session entries, their completion records and the process clock they use.
#include "AsyncRpcCommon/queues/SessionEntry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <regex>
#include <string>
#include <thread>

#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/queues/SessionQueue.h"
#include "log_capture.h"

namespace {

using namespace ywAsyncRpcCommon;

class SessionEntry : public zvtest::FreshLogCaptureTest {};

std::shared_ptr<CMemoryData> Data(const std::string& name, std::size_t size) {
    auto data = std::make_shared<CMemoryData>(name);
    data->GetBuffer().assign(size, 'x');
    return data;
}

TEST_F(SessionEntry, TimeStampsUseTheProcessClock) {
    const TimeStamp_t unset;
    EXPECT_FALSE(unset.IsSet());
    const double before = ProcessTimeNow();
    const auto utcBefore = boost::posix_time::microsec_clock::universal_time();
    const TimeStamp_t now = TimeStamp_t::Now();
    const auto utcAfter = boost::posix_time::microsec_clock::universal_time();
    EXPECT_TRUE(now.IsSet());
    // The wall-clock part is UTC, as the system's clock reads it.
    EXPECT_LE(utcBefore, now.GetUtc());
    EXPECT_LE(now.GetUtc(), utcAfter);
    EXPECT_GE(now.GetProcessSeconds(), before);
    EXPECT_LE(now.GetProcessSeconds(), ProcessTimeNow());
    EXPECT_GE(ProcessTimeElapsed(now.GetProcessSeconds()), 0.0);
}

TEST_F(SessionEntry, IdsAndAccessTimes) {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    SessionEntry_t first(nullptr, "");
    SessionEntry_t second(nullptr, "");
    EXPECT_TRUE(std::regex_match(first.GetSessionId(), uuid)) << first.GetSessionId();
    EXPECT_NE(first.GetSessionId(), second.GetSessionId());
    EXPECT_EQ(SessionEntry_t(nullptr, "My-Id").GetSessionId(), "My-Id");

    auto data = Data("a", 1);
    SessionEntry_t entry(data, "id");
    const double created = entry.GetCreated().GetProcessSeconds();
    const double accessed = entry.GetLastAccess().GetProcessSeconds();
    EXPECT_EQ(created, accessed);
    // Reading changes nothing; progress to a new position moves the last
    // access, the same position again does not.
    const auto tick = [] {
        const double now = ProcessTimeNow();
        while (ProcessTimeNow() == now) {
        }
    };
    tick();
    EXPECT_EQ(entry.GetData(), data);
    EXPECT_EQ(entry.GetLastAccess().GetProcessSeconds(), accessed);
    struct Step {
        IDataExchange::position_t position;
        bool moves;
    };
    for (const Step step :
         {Step{0, true}, Step{0, false}, Step{5, true}, Step{5, false}, Step{3, true}}) {
        const double before = entry.GetLastAccess().GetProcessSeconds();
        tick();
        EXPECT_EQ(entry.NoteProgress(step.position), step.moves) << step.position;
        EXPECT_EQ(entry.GetLastAccess().GetProcessSeconds() > before, step.moves) << step.position;
    }
    EXPECT_EQ(entry.GetCreated().GetProcessSeconds(), created);
}

TEST_F(SessionEntry, RecordsAreReadWhileTheQueueTransfersTheirSession) {
    // A finished record's entry may still be the session a queue sends (a
    // copy of a record reaches the sinks while the queue goes on); reading
    // it on another thread must not race with the transfer.
    ywCore::logger::destroy();
    zvtest::StartLogCapture(ywCore::logger::error);
    SessionQueue_t queue(nullptr);
    const SessionEntry_ptr_t entry = queue.AddImpl(Data("shared", 4096), "s")->second;
    const SessionResult_t record(entry, kSessionSent, 0, "");
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            EXPECT_TRUE(record.IsSuccess(true));
            EXPECT_NE(record.ToString().find("data [shared]"), std::string::npos);
        }
    });
    queue.SetReadSize(SessionQueue_t::kMinReadSize);
    SessionResults_t results;
    for (int i = 0; i < 200; ++i) {
        QueueManifest_t manifest;
        byte_vector_t bytes;
        param_map_t confirmation{{manifest::kOutSession, "s"},
                                 {manifest::kOutPosition, std::to_string(i % 2 == 0 ? 0 : 4000)}};
        queue.SetConfirmation(confirmation);
        ASSERT_TRUE(queue.ProcessInput(manifest, bytes, results));
    }
    done = true;
    reader.join();
    EXPECT_TRUE(results.empty());
}

TEST_F(SessionEntry, StatusTextsAndSuccess) {
    const std::pair<int, const char*> texts[] = {
        {0, "Data sent"},
        {1, "Data received"},
        {2, "Data error"},
        {3, "Data timeout error"},
        {4, "Data canceled error"},
        {7, "Unknown reason (7)"},
        {-1, "Unknown reason (-1)"},
    };
    for (const auto& t : texts) EXPECT_EQ(SessionStatusToString(t.first), t.second);

    const auto withData = std::make_shared<SessionEntry_t>(Data("a", 1), "");
    const auto withoutData = std::make_shared<SessionEntry_t>(nullptr, "");
    struct Case {
        SessionEntry_ptr_t entry;
        int status;
        std::int64_t code;
        bool requireData;
        bool success;
    } cases[] = {
        {withData, 0, 0, true, true},     {withoutData, 0, 0, true, false},
        {withoutData, 0, 0, false, true}, {nullptr, 0, 0, false, false},
        {withData, 2, 5, false, false},   {withData, 3, 0, true, true},
        {withData, 4, 0, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SessionResult_t(c.entry, c.status, c.code, "").IsSuccess(c.requireData),
                  c.success);
    }
}

TEST_F(SessionEntry, OneLineDescriptions) {
    auto data = Data("TaskProperties", 0);
    data->GetProperties().Set("compressed", "gz");
    const auto entry = std::make_shared<SessionEntry_t>(data, "s1");
    const double created = entry->GetCreated().GetProcessSeconds();
    while (ProcessTimeElapsed(created) <= 0.000001) {
    }
    const std::string ok = SessionResult_t(entry, 1, 0, "").ToString();
    EXPECT_EQ(ok.rfind("Data received - session [s1], data [TaskProperties], Size [0]"
                       ", properties [1], elapsed [",
                       0),
              0u)
        << ok;
    EXPECT_NE(ok.find("] sec, throughput [0] bytes/sec"), std::string::npos) << ok;
    EXPECT_EQ(ok.find("error"), std::string::npos);

    const std::string timeout = SessionResult_t(entry, 3, 110, "Data session timeout").ToString();
    const std::string tail = ", error code [110] : Data session timeout";
    EXPECT_EQ(timeout.substr(timeout.size() - tail.size()), tail);

    const std::string none =
        SessionResult_t(std::make_shared<SessionEntry_t>(nullptr, "s2"), 4, 1, "").ToString();
    EXPECT_EQ(none.rfind("Data canceled error - session [s2], no data is available, elapsed [", 0),
              0u);
    EXPECT_EQ(none.substr(none.size() - 16), ", error code [1]");
    EXPECT_EQ(none.find("throughput"), std::string::npos);
}

TEST_F(SessionEntry, ThroughputUnitsFollowTheRate) {
    // The unit depends on the rate at the moment of the call, so each line is
    // checked against the elapsed time it shows itself.
    const std::regex line(
        ".*elapsed \\[([0-9.e+-]+)\\] sec, throughput \\[([0-9.e+-]+)\\] "
        "(bytes|KiB|MiB)/sec");
    for (const std::size_t size : {std::size_t{1}, std::size_t{2000}, std::size_t{64} << 20}) {
        const auto entry = std::make_shared<SessionEntry_t>(Data("d", size), "s");
        const double created = entry->GetCreated().GetProcessSeconds();
        while (ProcessTimeElapsed(created) < 0.002) {
        }
        const std::string text = SessionResult_t(entry, 0, 0, "").ToString();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        const double rate = static_cast<double>(size) / std::stod(m[1]);
        const std::string unit = rate <= 1024 ? "bytes" : rate <= 1048576 ? "KiB" : "MiB";
        const double scale = unit == "bytes" ? 1 : unit == "KiB" ? 1024 : 1048576;
        EXPECT_EQ(m[3], unit) << text;
        EXPECT_NEAR(std::stod(m[2]), rate / scale, rate / scale * 1e-4) << text;
    }
}

TEST_F(SessionEntry, FindResultFileSkipsErrorsAndIgnoresCase) {
    SessionResults_t results;
    EXPECT_EQ(FindResultFile(results, "taskproperties", "void Caller()"), results.end());
    EXPECT_EQ(zvtest::TakeLogTexts(zvtest::Part::Full),
              std::vector<std::string>{"void Caller() - looking for result file [taskproperties]"});

    results.emplace_back(std::make_shared<SessionEntry_t>(Data("TaskProperties", 1), "bad"), 2, 5,
                         "failed");
    results.emplace_back(std::make_shared<SessionEntry_t>(nullptr, "none"), 1, 0, "");
    results.emplace_back(std::make_shared<SessionEntry_t>(Data("other", 1), "other"), 1, 0, "");
    results.emplace_back(std::make_shared<SessionEntry_t>(Data("TaskProperties", 1), "good"), 1, 0,
                         "");
    const auto found = FindResultFile(results, "taskproperties", "void Caller()");
    ASSERT_NE(found, results.end());
    EXPECT_EQ(found->GetEntry()->GetSessionId(), "good");
    EXPECT_EQ(zvtest::TakeLogTexts(zvtest::Part::Full).back(),
              "void Caller() - found result file [TaskProperties]");
    EXPECT_EQ(FindResultFile(results, "TaskPropertie", "f"), results.end());
}

TEST_F(SessionEntry, ResultsContext) {
    SessionResults_t results;
    results.emplace_back(nullptr, 0, 0, "");
    results.emplace_back(nullptr, 1, 0, "");
    const auto first = std::make_shared<int>(1);
    SetResultsContext(first, results);
    SetResultsContext(RpcCallContext_ptr_t(), results);
    for (const auto& r : results) EXPECT_EQ(r.GetContext(), first);
    const auto second = std::make_shared<std::string>("call");
    SetResultsContext(second, results);
    for (const auto& r : results) EXPECT_EQ(r.GetContext(), second);
}

}  // namespace
