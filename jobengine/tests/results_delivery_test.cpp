// The results manager over a real job store on a temporary file: a result
// is stored before it is sent, sent again under a new message id until an
// answer acknowledges it or it expires, and loaded again after a restart.
// The manager's clock is the test's, so passes 310 s apart need no waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../tests/support/log_capture.h"
#include "../../tests/support/wait_until.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/errors/ErrorText.h"
#include "core/settings/XmlParameters.h"
#include "core/text/rjson.h"
#include "jobengine/agent/JobEngineConfiguration.h"
#include "jobengine/agent/RequestSender.h"
#include "jobengine/exec/JobResultsManager.h"
#include "jobengine/records/JsonValues.h"
#include "store_test_support.h"

namespace {

using JobEngine::Datetime_t;
using JobEngine::JobEngineConfiguration;
using JobEngine::JobResultsManager;

constexpr Datetime_t kT0 = 1700000000;
const std::string kSuccess = "{\"type\":\"result\",\"outcome\":\"success\",\"data\":\"abc\"}";

struct DeliverySend {
    std::string id;
    std::string data;
    zv::uuid::uuid_t exec{};
    bool rowStored = false;
};

// Records each "ProcessFinishedJobs" request and whether, at the moment of
// the send, the store already held the row of the result it carries.
class CheckingSender {
public:
    explicit CheckingSender(JobEngine::ScheduledJobStore& store) : m_store(store) {
        m_previous = JobEngine::SetRequestSender(
            [this](ywAsyncRpcCommon::AgentMessage_t& message) { Record(message); });
    }
    ~CheckingSender() { JobEngine::SetRequestSender(m_previous); }
    std::vector<DeliverySend> Sent() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_sent;
    }
    DeliverySend Last() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_sent.empty() ? DeliverySend{} : m_sent.back();
    }
    std::size_t Count() { return Sent().size(); }
    // The next n sends are recorded and then throw, as a link that is down.
    void FailNext(int n) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_failures = n;
    }

private:
    void Record(ywAsyncRpcCommon::AgentMessage_t& message) {
        if (message.GetMessageType() != "ProcessFinishedJobs") return;
        DeliverySend send;
        send.id = message.GetMessageId();
        send.data = message.GetMessageData();
        const zv::rjson result = zv::rjson::parse(send.data)
                                     .at("FinishedJobs")
                                     .element(0)
                                     .at("FinishedJob")
                                     .at("Result");
        send.exec = JobEngine::json_get_uuid(result, "JobId");
        send.rowStored = m_store.FindJobResult(send.exec) != nullptr;
        std::lock_guard<std::mutex> lock(m_lock);
        m_sent.push_back(send);
        if (m_failures > 0) {
            --m_failures;
            throw std::runtime_error("link down");
        }
    }

    JobEngine::ScheduledJobStore& m_store;
    std::mutex m_lock;
    std::vector<DeliverySend> m_sent;
    int m_failures = 0;
    JobEngine::RequestSender_t m_previous;
};

class ResultsDelivery : public storetest::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        JobEngineConfiguration::ResetForTests();
        ASSERT_TRUE(OpenStore());
    }
    void TearDown() override {
        manager.reset();
        JobEngineConfiguration::ResetForTests();
    }

    static void Configure(const std::string& settings) {
        ywAsyncRpcCommon::CMapXml document("configuration");
        document.GetTree() = ywCore::xml::Parse("<configuration><jobengine>" + settings +
                                                "</jobengine></configuration>");
        JobEngineConfiguration::instance().configure_from_file(document, "configuration");
    }

    JobEngine::ScheduledJobInfo_ptr_t MakeJobInfo(std::int64_t ttl = 300) {
        auto job = std::make_shared<JobEngine::ScheduledJobInfo>();
        job->JobID = zv::uuid::Generate();
        job->LastExecution = kT0 - 60;
        job->job.NotificationAddress = "n";
        job->job.State = "s";
        job->job.Job.ResultTTL = ttl;
        return job;
    }

    // Submits one successful result; its execution id.
    zv::uuid::uuid_t Submit(std::int64_t ttl = 300) {
        const zv::uuid::uuid_t exec = zv::uuid::Generate();
        EXPECT_TRUE(manager->SubmitJobResults(MakeJobInfo(ttl), exec, 0, kSuccess, ""));
        return exec;
    }

    void PassAt(Datetime_t when) {
        now = when;
        manager->ResultsPass();
    }

    bool Stored(const zv::uuid::uuid_t& exec) { return store->FindJobResult(exec) != nullptr; }

    std::atomic<Datetime_t> now{kT0};
    CheckingSender sender{*store};
    std::unique_ptr<JobResultsManager> manager =
        std::make_unique<JobResultsManager>(*store, [this] { return now.load(); });
};

TEST_F(ResultsDelivery, RowIsStoredBeforeTheExactDataIsSent) {
    const auto job = MakeJobInfo();
    const zv::uuid::uuid_t exec = zv::uuid::Generate();
    ASSERT_TRUE(manager->SubmitJobResults(job, exec, 0, kSuccess, ""));

    const std::string expected =
        "{\"NotificationUri\":\"n\",\"FinishedJobs\":[{\"ResultTTL\":\"00:05:00\","
        "\"FinishedJob\":{\"ScheduledJobId\":\"" +
        zv::uuid::to_string(job->JobID) +
        "\",\"LastExecution\":\"2023-11-14T22:12:20Z\",\"State\":\"s\",\"Result\":{\"JobId\":"
        "\"" +
        zv::uuid::to_string(exec) +
        "\",\"State\":\"Finished\",\"Output\":\"YWJj\",\"Error\":null,\"IsResultStreamed\":false,"
        "\"ResultContent\":\"FinalResult\"}}}]}";
    const auto sent = sender.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].rowStored);
    EXPECT_EQ(sent[0].data, expected);

    const auto row = store->FindJobResult(exec);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Results, expected);
    EXPECT_EQ(row->JobId, job->JobID);
    EXPECT_EQ(row->CreationTime, kT0);
    EXPECT_EQ(storetest::RunSqlite(db, "select ResultTTL from JobResults"), "3900");

    const auto pending = manager->pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(zv::uuid::to_string(pending.begin()->first), sent[0].id);
    EXPECT_EQ(pending.begin()->second.nextSend, kT0 + 310);
    EXPECT_EQ(pending.begin()->second.expires, kT0 + 3900);
    EXPECT_TRUE(HasLine(": storing results, msgId: " + sent[0].id));
}

TEST_F(ResultsDelivery, UnansweredResultIsSentAgainUnderANewIdAfter310Seconds) {
    const zv::uuid::uuid_t exec = Submit();
    const std::string first = sender.Last().id;
    PassAt(kT0 + 310);
    EXPECT_EQ(sender.Count(), 1u);
    PassAt(kT0 + 311);
    ASSERT_EQ(sender.Count(), 2u);
    const DeliverySend again = sender.Last();
    EXPECT_NE(again.id, first);
    EXPECT_EQ(again.exec, exec);
    EXPECT_TRUE(again.rowStored);
    EXPECT_EQ(again.data, sender.Sent()[0].data);
    EXPECT_TRUE(HasLine(": result retransmitted for: " + first));
    EXPECT_TRUE(HasLine(": msg id now: " + again.id));
    ASSERT_EQ(manager->pending().count(zv::uuid::FromText(again.id)), 1u);

    // An answer to the first id no longer finds the result.
    manager->acknowledge_response(first, false);
    EXPECT_TRUE(HasLine("ack, not found: " + first));
    PassAt(kT0 + 621);
    EXPECT_EQ(sender.Count(), 2u);
    PassAt(kT0 + 622);
    EXPECT_EQ(sender.Count(), 3u);
    EXPECT_TRUE(Stored(exec));
}

TEST_F(ResultsDelivery, AnswersToTheLatestIdAcknowledgeOrAskAgain) {
    const zv::uuid::uuid_t exec = Submit();
    // "false": due at once, but not in a pass of the same second.
    manager->acknowledge_response(sender.Last().id, true);
    EXPECT_TRUE(HasLine(": retry requested: " + sender.Last().id));
    PassAt(kT0);
    EXPECT_EQ(sender.Count(), 1u);
    PassAt(kT0 + 1);
    ASSERT_EQ(sender.Count(), 2u);

    // "TRUE", given in braces and upper case: the row goes at the next pass.
    std::string id = sender.Last().id;
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    manager->acknowledge_response("{" + id + "}", false);
    EXPECT_TRUE(Stored(exec));
    EXPECT_TRUE(manager->pending().begin()->second.acknowledged);
    PassAt(kT0 + 2);
    EXPECT_FALSE(Stored(exec));
    EXPECT_TRUE(manager->pending().empty());
    EXPECT_EQ(sender.Count(), 2u);

    std::string partial = sender.Last().id;
    partial.erase(partial.find('-'), 1);
    try {
        manager->acknowledge_response(partial, false);
        ADD_FAILURE() << "accepted " << partial;
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "invalid uuid string");
    }
}

TEST_F(ResultsDelivery, OneResendPerPassWithoutAnswersAndUpToTheBurstAfterOne) {
    Configure("<jobresult_max_burst>2</jobresult_max_burst>");
    for (int i = 0; i < 4; ++i) Submit();
    PassAt(kT0 + 311);
    EXPECT_EQ(sender.Count(), 5u);
    PassAt(kT0 + 311);
    EXPECT_EQ(sender.Count(), 6u);
    // Any answer, even one that finds nothing, opens the burst for one pass.
    manager->acknowledge_response(zv::uuid::to_string(zv::uuid::Generate()), false);
    PassAt(kT0 + 312);
    EXPECT_EQ(sender.Count(), 8u);
    PassAt(kT0 + 1000);
    EXPECT_EQ(sender.Count(), 9u);
}

TEST_F(ResultsDelivery, ExpiredResultIsDeletedOnePeriodAfterItsExpiry) {
    const zv::uuid::uuid_t exec = Submit();
    // Stored TTL 300 + 3600; the default period is 30 s.
    PassAt(kT0 + 3930);
    EXPECT_TRUE(Stored(exec));
    EXPECT_EQ(sender.Count(), 2u);
    EXPECT_EQ(manager->pending().begin()->second.nextSend, kT0 + 3900);
    PassAt(kT0 + 3931);
    EXPECT_FALSE(Stored(exec));
    EXPECT_TRUE(manager->pending().empty());
    EXPECT_TRUE(HasLine(": result expired for: " + sender.Last().id));
    EXPECT_EQ(sender.Count(), 2u);
}

TEST_F(ResultsDelivery, PeriodBelowOneSecondStillGivesAOneSecondExpiryGrace) {
    for (const char* period : {"0", "-100"}) {
        SCOPED_TRACE(period);
        Configure(std::string("<result_mgr_interval_secs>") + period +
                  "</result_mgr_interval_secs><jobresult_ttl_extension_mins>0"
                  "</jobresult_ttl_extension_mins>");
        const zv::uuid::uuid_t exec = Submit();
        const Datetime_t expires = now.load() + 300;
        PassAt(expires + 1);
        EXPECT_TRUE(Stored(exec));
        PassAt(expires + 2);
        EXPECT_FALSE(Stored(exec));
        now = kT0;
    }
}

TEST_F(ResultsDelivery, ThreadSleepsAtLeastASecondAndStopsAtOnce) {
    Configure("<result_mgr_interval_secs>0</result_mgr_interval_secs>");
    manager->Start();
    ASSERT_TRUE(
        zvtest::WaitUntil([] { return zvtest::AnyLogContains("Processing period: 0 secs"); }));
    // A period of 0 would run thousands of passes in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(zvtest::LinesContaining("Persistent result processing...").empty());
    manager->Shutdown();
    EXPECT_FALSE(manager->running());

    // With a long period the stop flag still ends the sleep at once.
    Configure("<result_mgr_interval_secs>3600</result_mgr_interval_secs>");
    manager->Start();
    auto stopped = std::async(std::launch::async, [this] { manager->Shutdown(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(ResultsDelivery, RestartLoadsStoredRowsAndTheFirstPassDropsTheExpiredOne) {
    JobEngine::JobResultInfo expired = storetest::MakeResult("old");
    expired.CreationTime = kT0 - 10000;
    expired.ResultTTL = 3900;
    JobEngine::JobResultInfo live1 = storetest::MakeResult("live one");
    live1.CreationTime = kT0 - 100;
    JobEngine::JobResultInfo live2 = storetest::MakeResult("live two");
    live2.CreationTime = kT0 - 100;
    for (const auto* row : {&expired, &live1, &live2}) ASSERT_TRUE(store->AddJobResult(*row));

    manager->Start();
    manager->Start();
    EXPECT_EQ(manager->pending().size(), 3u);
    EXPECT_EQ(zvtest::LinesContaining("found un-acked result at start.").size(), 2u);
    const auto expiredLines = zvtest::LinesContaining("un-acked result data expired.");
    ASSERT_EQ(expiredLines.size(), 1u);
    EXPECT_NE(expiredLines[0].text.find("JobID[" + zv::uuid::to_string(expired.JobId) +
                                        "] ExecID[" + zv::uuid::to_string(expired.ExecId) + "]: "),
              std::string::npos);

    // Results loaded this way are not finished-job texts: the sender here
    // reads back what it is given, so count plain sends.
    std::vector<std::string> sent;
    JobEngine::RequestSender_t previous = JobEngine::SetRequestSender(
        [&](ywAsyncRpcCommon::AgentMessage_t& m) { sent.push_back(m.GetMessageData()); });
    PassAt(kT0 + 1);
    EXPECT_FALSE(Stored(expired.ExecId));
    ASSERT_EQ(sent.size(), 1u);
    PassAt(kT0 + 1);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0], sent[1]);
    for (const auto& text : sent) EXPECT_TRUE(text == "live one" || text == "live two") << text;
    EXPECT_TRUE(Stored(live1.ExecId));
    EXPECT_TRUE(Stored(live2.ExecId));
    JobEngine::SetRequestSender(previous);
    manager->Shutdown();
}

TEST_F(ResultsDelivery, RefusedRowIsStillSentAndKeptInMemoryUntilAcknowledged) {
    store->Close();
    const zv::uuid::uuid_t exec = Submit();
    EXPECT_TRUE(HasLine(": Unable to persist results"));
    EXPECT_TRUE(HasLine(": unable to store results"));
    ASSERT_EQ(sender.Count(), 1u);
    EXPECT_FALSE(sender.Last().rowStored);
    const std::string text = sender.Last().data;

    PassAt(kT0 + 311);
    ASSERT_EQ(sender.Count(), 2u);
    EXPECT_EQ(sender.Last().data, text);
    EXPECT_EQ(sender.Last().exec, exec);
    EXPECT_FALSE(HasLine("Result has already been purged"));

    manager->acknowledge_response(sender.Last().id, false);
    PassAt(kT0 + 312);
    EXPECT_TRUE(manager->pending().empty());
    EXPECT_FALSE(HasLine("failed to delete result from database"));
}

// A send that throws after the row went in (or was refused) keeps the
// result pending, due at once: the next pass sends the same text again.
TEST_F(ResultsDelivery, ResultWhoseFirstSendThrowsIsSentAgainAtTheNextPass) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "row refused" : "row stored");
        if (refused) store->Close();
        const std::size_t before = sender.Count();
        sender.FailNext(1);
        const zv::uuid::uuid_t exec = Submit();
        ASSERT_EQ(sender.Count(), before + 1);
        EXPECT_EQ(Stored(exec), !refused);
        EXPECT_TRUE(HasLine(": unable to send results: link down"));
        const std::string text = sender.Last().data;

        PassAt(now.load() + 1);
        ASSERT_EQ(sender.Count(), before + 2);
        EXPECT_EQ(sender.Last().exec, exec);
        EXPECT_EQ(sender.Last().data, text);
        EXPECT_EQ(sender.Last().rowStored, !refused);

        manager->acknowledge_response(sender.Last().id, false);
        PassAt(now.load() + 1);
        EXPECT_TRUE(manager->pending().empty());
        EXPECT_FALSE(Stored(exec));
    }
}

TEST_F(ResultsDelivery, HugeResultTtlNeverWrapsIntoAnExpiredResult) {
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    const zv::uuid::uuid_t exec = Submit(huge);
    EXPECT_EQ(store->FindJobResult(exec)->ResultTTL, huge);
    auto pending = manager->pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.begin()->second.expires, huge);
    EXPECT_EQ(pending.begin()->second.nextSend, kT0 + 310);

    PassAt(huge - 100);
    EXPECT_TRUE(Stored(exec));
    EXPECT_EQ(sender.Count(), 2u);
    // now + 300 + 10 passes the 64-bit limit: held at the expiry.
    EXPECT_EQ(manager->pending().begin()->second.nextSend, huge);
}

TEST_F(ResultsDelivery, NothingIsSentOrStoredWhenTheRecordCannotBeMade) {
    auto job = MakeJobInfo();
    job->LastExecution = -100000000000;  // outside the years the time text can show
    EXPECT_FALSE(manager->SubmitJobResults(job, zv::uuid::Generate(), 0, kSuccess, ""));
    EXPECT_TRUE(HasLine("Unexpected exception: "));
    EXPECT_EQ(sender.Count(), 0u);
    EXPECT_TRUE(store->EnumerateJobResults().empty());
}

TEST_F(ResultsDelivery, AfterShutdownNothingIsSubmittedAcknowledgedOrBuilt) {
    const auto job = MakeJobInfo();
    const zv::uuid::uuid_t exec = zv::uuid::Generate();
    EXPECT_EQ(manager->CreateJobProgressMsgData(job, exec, "half"),
              "{\"JobId\":\"" + zv::uuid::to_string(job->JobID) +
                  "\",\"State\":\"s\",\"NotificationUri\":\"n\",\"Progress\":\"half\"}");
    Submit();
    manager->Start();
    manager->Shutdown();
    EXPECT_FALSE(manager->SubmitJobResults(job, exec, 0, kSuccess, ""));
    EXPECT_FALSE(Stored(exec));
    EXPECT_EQ(manager->CreateJobProgressMsgData(job, exec, "half"), "");
    manager->acknowledge_response(sender.Last().id, false);
    EXPECT_FALSE(manager->pending().begin()->second.acknowledged);
    EXPECT_EQ(sender.Count(), 1u);
}

// A record past the result limit is never stored or sent whole: the result
// becomes the limit's error.
TEST_F(ResultsDelivery, ARecordPastTheResultLimitIsStoredAndSentAsTheLimitsError) {
    // 13 MiB of data is 17.3 MiB in Base64.
    const std::string data(13u * 1024 * 1024, 'd');
    const std::string output =
        "{\"type\":\"result\",\"outcome\":\"success\",\"data\":\"" + data + "\"}";
    const zv::uuid::uuid_t exec = zv::uuid::Generate();
    ASSERT_TRUE(manager->SubmitJobResults(MakeJobInfo(), exec, 0, output, ""));
    const auto row = store->FindJobResult(exec);
    ASSERT_TRUE(row);
    EXPECT_LT(row->Results.size(), 1024u);
    const zv::rjson result =
        zv::rjson::parse(row->Results).at("FinishedJobs").element(0).at("FinishedJob").at("Result");
    EXPECT_EQ(result.at("State").to_string(), "Failed");
    EXPECT_EQ(result.at("Output").to_string(), "");
    EXPECT_EQ(result.at("Error").to_string(), "job result exceeds the limit of [16777216] bytes");
    ASSERT_EQ(sender.Count(), 1u);
    EXPECT_EQ(sender.Last().data, row->Results);
}

// At the cap a new result takes the place of the oldest unacknowledged one
// of its own job, or of any job when its job has none; each is logged and
// counted.
TEST_F(ResultsDelivery, AtTheStoredLimitTheOldestResultOfTheSameJobMakesRoom) {
    manager = std::make_unique<JobResultsManager>(
        *store, [this] { return now.load(); }, 3);
    const auto first = MakeJobInfo();
    const auto second = MakeJobInfo();
    const auto submit = [&](const JobEngine::ScheduledJobInfo_ptr_t& job) {
        now = now.load() + 1;
        const zv::uuid::uuid_t exec = zv::uuid::Generate();
        EXPECT_TRUE(manager->SubmitJobResults(job, exec, 0, kSuccess, ""));
        return exec;
    };
    const zv::uuid::uuid_t a1 = submit(first);
    const zv::uuid::uuid_t b1 = submit(second);
    const zv::uuid::uuid_t a2 = submit(first);
    EXPECT_EQ(manager->replaced_count(), 0u);

    const zv::uuid::uuid_t a3 = submit(first);
    EXPECT_FALSE(Stored(a1));
    EXPECT_TRUE(Stored(b1) && Stored(a2) && Stored(a3));
    EXPECT_EQ(manager->replaced_count(), 1u);
    EXPECT_TRUE(HasLine("ExecID[" + zv::uuid::to_string(a1) +
                        "]: stored results reached the limit of [3], this result makes room for "
                        "a newer one (1 replaced so far)"));
    EXPECT_EQ(manager->pending().size(), 3u);

    // An acknowledged result waits only for the next pass: it takes no room.
    const auto pending = manager->pending();
    for (const auto& entry : pending) {
        if (entry.second.ExecId == a2) manager->acknowledge_result(entry.first, false);
    }
    const zv::uuid::uuid_t b2 = submit(second);
    EXPECT_EQ(manager->replaced_count(), 1u);
    EXPECT_TRUE(Stored(b1) && Stored(b2));

    // A job with no result of its own: the oldest of all goes.
    const zv::uuid::uuid_t c1 = submit(MakeJobInfo());
    EXPECT_FALSE(Stored(b1));
    EXPECT_TRUE(Stored(a3) && Stored(b2) && Stored(c1));
    EXPECT_EQ(manager->replaced_count(), 2u);
}

// The records kept together stay within their byte bound the same way: the
// oldest of the same job, then of any job, as many as a new record needs;
// after a restart the sizes are those of the stored rows.
TEST_F(ResultsDelivery, AtTheStoredBytesTheOldestResultsMakeRoomForANewRecord) {
    // The size of one plain record, from a result stored and then removed.
    const zv::uuid::uuid_t probe = Submit();
    ASSERT_TRUE(store->FindJobResult(probe));
    const std::uint64_t size = store->FindJobResult(probe)->Results.size();
    ASSERT_EQ(store->RemoveJobResult(probe).code, 0);
    const std::uint64_t bound = 3 * size;
    const auto make = [&] {
        return std::make_unique<JobResultsManager>(
            *store, [this] { return now.load(); }, 100, bound);
    };
    manager = make();
    const auto first = MakeJobInfo();
    const auto second = MakeJobInfo();
    const auto submit = [&](const JobEngine::ScheduledJobInfo_ptr_t& job,
                            const std::string& output) {
        now = now.load() + 1;
        const zv::uuid::uuid_t exec = zv::uuid::Generate();
        EXPECT_TRUE(manager->SubmitJobResults(job, exec, 0, output, ""));
        return exec;
    };
    const zv::uuid::uuid_t a1 = submit(first, kSuccess);
    const zv::uuid::uuid_t b1 = submit(second, kSuccess);
    const zv::uuid::uuid_t a2 = submit(first, kSuccess);
    // Exactly at the bound is within it.
    EXPECT_EQ(manager->replaced_count(), 0u);
    const zv::uuid::uuid_t a3 = submit(first, kSuccess);
    EXPECT_FALSE(Stored(a1));
    EXPECT_TRUE(Stored(b1) && Stored(a2) && Stored(a3));
    EXPECT_EQ(manager->replaced_count(), 1u);
    EXPECT_TRUE(HasLine("ExecID[" + zv::uuid::to_string(a1) +
                        "]: stored results reached the limit of [" + std::to_string(bound) +
                        "] bytes, this result makes room for a newer one (1 replaced so far)"));

    // A record of one and a half sizes, of a job with none of its own: the
    // two oldest of all go.
    const std::string larger = "{\"type\":\"result\",\"outcome\":\"success\",\"data\":\"" +
                               std::string(3 * size / 8, 'd') + "\"}";
    const zv::uuid::uuid_t c1 = submit(MakeJobInfo(), larger);
    ASSERT_TRUE(Stored(c1));
    const std::uint64_t largerSize = store->FindJobResult(c1)->Results.size();
    ASSERT_GT(largerSize, size);
    ASSERT_LE(largerSize, 2 * size);
    EXPECT_FALSE(Stored(b1) || Stored(a2));
    EXPECT_TRUE(Stored(a3));
    EXPECT_EQ(manager->replaced_count(), 3u);
    EXPECT_EQ(manager->pending().size(), 2u);

    // Loaded again, the rows weigh what they hold: a3 and c1 hold two and a
    // half sizes, so one more plain record takes the place of the oldest.
    manager = make();
    manager->Start();
    const zv::uuid::uuid_t d1 = submit(MakeJobInfo(), kSuccess);
    EXPECT_FALSE(Stored(a3));
    EXPECT_TRUE(Stored(c1) && Stored(d1));
    EXPECT_EQ(manager->replaced_count(), 1u);
}

}  // namespace
