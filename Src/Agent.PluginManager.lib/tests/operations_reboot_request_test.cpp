// The reboot request: rebooting only when the host has not booted since the
// server asked (or when forced), through a machine-control table that
// records instead of rebooting; and the parser of the request.
#include <gtest/gtest.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/operations/AmsRebootRequest.h"
#include "Agent.PluginManager.lib/requests/MessageParser.h"
#include "core/host/BootTime.h"
#include "core/process/MachineControl.h"
#include "core/threading/ResetEvents.h"
#include "fork_harness.h"
#include "log_capture.h"
#include "recording_listener.h"

namespace {

using namespace ywPluginManager;
namespace pt = boost::posix_time;

std::mutex g_rebootLock;
std::vector<int> g_rebootCommands;
std::chrono::steady_clock::time_point g_rebootAt;
ywCore::manualresetevent g_rebooted;

void RebootRequestFakeSync() {}

int RebootRequestFakeReboot(int command) {
    {
        std::lock_guard<std::mutex> lock(g_rebootLock);
        g_rebootCommands.push_back(command);
        g_rebootAt = std::chrono::steady_clock::now();
    }
    // As a reboot that succeeds: the detached reboot thread does nothing
    // more once the test has seen the event (a failure's log line would
    // reach the log while the test goes on or the process ends).
    g_rebooted.set();
    return 0;
}

std::vector<int> RebootRequestCommands() {
    std::lock_guard<std::mutex> lock(g_rebootLock);
    return g_rebootCommands;
}

class RebootRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Never put back: a scheduled reboot thread of a failing case may
        // still be waiting, and must find the fake when it wakes.
        ywCore::SetMachineControl({&RebootRequestFakeSync, &RebootRequestFakeReboot});
        zvtest::StartLogCapture();
        std::lock_guard<std::mutex> lock(g_rebootLock);
        g_rebootCommands.clear();
        g_rebooted.reset();
    }

    MessageTransaction transaction(const std::string& request) {
        MessageTransaction t;
        t.msgId = "m1";
        t.requestJson = request;
        t.listener = &m_listener;
        return t;
    }

    static std::string RequestAt(const pt::ptime& time, bool force, unsigned wait) {
        return R"({"rebootRequestTimestampUtc":")" + pt::to_iso_extended_string(time) +
               R"(","forceReboot":)" + (force ? "true" : "false") +
               R"(,"message":"bye","waitTimeBeforeRebootInSeconds":)" + std::to_string(wait) + "}";
    }

    ywPluginManagerTest::RecordingListener m_listener;
};

TEST_F(RebootRequestTest, RebootsOnlyWhenNotBootedSinceTheRequestOrForced) {
    if (::geteuid() != 0) GTEST_SKIP() << "scheduling a reboot needs a test run as root";
    // The boot time is computed from two clocks in whole milliseconds and
    // moves within one millisecond from call to call: "at the boot time"
    // is a few milliseconds after the one the test reads.
    const struct {
        const char* name;
        pt::time_duration fromBoot;
        bool force;
        unsigned wait;
        bool reboots;
        const char* reply;
    } cases[] = {
        {"asked before the last boot", pt::minutes(-1), false, 0, false,
         R"([{"rebootResult":"success","resultDescription":"A reboot is not required."}])"},
        {"asked at the boot time", pt::milliseconds(5), false, 1, true,
         R"([{"rebootResult":"success","resultDescription":"Reboot request succeeded"}])"},
        {"forced long after", pt::hours(-24 * 30), true, 0, true,
         R"([{"rebootResult":"success","resultDescription":"Reboot request succeeded"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ClearLog();
        {
            std::lock_guard<std::mutex> lock(g_rebootLock);
            g_rebootCommands.clear();
        }
        g_rebooted.reset();

        AmsRebootRequest request(
            transaction(RequestAt(ywCore::GetBootTime() + c.fromBoot, c.force, c.wait)));
        MessageParser().parse(request);
        const auto started = std::chrono::steady_clock::now();
        request.execute();
        EXPECT_EQ(request.transaction.getResultJson(), c.reply);
        if (!c.reboots) {
            // The reboot thread is started before the request returns.
            EXPECT_FALSE(zvtest::AnyLogContains("initiating machine reboot"));
            EXPECT_TRUE(zvtest::AnyLogContains("no force reboot and no reboot required. Exiting."));
            continue;
        }
        ASSERT_EQ(ywCore::WaitForSingleEvent(g_rebooted.GetHandle(), 10000), 0u);
        EXPECT_EQ(RebootRequestCommands(), std::vector<int>{RB_AUTOBOOT});
        std::lock_guard<std::mutex> lock(g_rebootLock);
        EXPECT_GE(g_rebootAt - started, std::chrono::seconds(c.wait));
    }
}

TEST_F(RebootRequestTest, FailureToScheduleIsReportedWithTheErrorText) {
    // Giving up root is for good, so the request runs in a forked child; a
    // copy of a process with other threads could meet their locks held.
    if (fork_harness::ThreadCount() != 1) {
        GTEST_SKIP() << "needs a single-threaded test process (this one has "
                     << fork_harness::ThreadCount() << " threads); it runs on its own under ctest";
    }
    const auto outcome = fork_harness::RunInChildWithin(std::chrono::seconds(30), [this] {
        fork_harness::Checks checks;
        // A process that cannot become root cannot schedule the reboot.
        if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) {
            return std::string("setresuid failed");
        }
        AmsRebootRequest request(transaction(RequestAt(ywCore::GetBootTime(), true, 0)));
        MessageParser().parse(request);
        request.execute();
        checks.Check(
            request.transaction.getResultJson() ==
                R"([{"rebootResult":"failed","resultDescription":"Operation not permitted"}])",
            "reply " + request.transaction.getResultJson());
        checks.Check(RebootRequestCommands().empty(), "no reboot");
        return checks.Failures();
    });
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.report, "");
}

TEST_F(RebootRequestTest, ParserReadsTheRequestAndRefusesBadValues) {
    const struct {
        const char* request;
        // message|force|time|wait as stored; empty when refused.
        const char* stored;
        // The refusal's text; "*" for the date library's own.
        const char* error;
    } cases[] = {
        {R"({"rebootRequestTimestampUtc":"2024-03-01T22:15:30.250","forceReboot":true,)"
         R"("message":"bye","waitTimeBeforeRebootInSeconds":4294967295})",
         "bye|1|2024-Mar-01 22:15:30.250000|4294967295", ""},
        {R"({"rebootRequestTimestampUtc":"2024-03-01T22:15:30","forceReboot":null})",
         "|0|2024-Mar-01 22:15:30|0", ""},
        {R"({"forceReboot":true})", "", "*"},
        {R"({"rebootRequestTimestampUtc":"2024-03-01"})", "", "*"},
        {R"({"rebootRequestTimestampUtc":"2024-03-01T22:15:30Z"})", "", "*"},
        {R"({"rebootRequestTimestampUtc":"2024-03-01T22:15:30.250Z"})", "", "*"},
        {R"({"rebootRequestTimestampUtc":"2024-03-01T22:15:30.250+01:00"})", "", "*"},
        {R"({"rebootRequestTimestampUtc":"2024-02-30T10:00:00"})", "", "*"},
        // Refused before the date library converts a field.
        {"{\"rebootRequestTimestampUtc\":\"\xff"
         "02400\"}",
         "", "bad lexical cast: source type value could not be interpreted as target"},
        {R"({"rebootRequestTimestampUtc":"2024-03-01T70000000:00:00"})", "",
         "Hour is out of range 0..23"},
        {R"({"rebootRequestTimestampUtc":"2024-03-01T10:60:00"})", "",
         "Minute is out of range 0..59"},
        {R"({"rebootRequestTimestampUtc":"2024-03-01T10:00:00","forceReboot":"yes"})", "",
         "JSON value is not a boolean.  Cannot convert it to a bool."},
        {R"({"rebootRequestTimestampUtc":"2024-03-01T10:00:00","message":5})", "",
         "JSON value is not a string.  Cannot convert it to a string."},
        {R"({"rebootRequestTimestampUtc":"2024-03-01T10:00:00","waitTimeBeforeRebootInSeconds":-1})",
         "", "JSON value is not a number.  Cannot convert it to a uint32_t."},
        {R"({"rebootRequestTimestampUtc":"2024-03-01T10:00:00","waitTimeBeforeRebootInSeconds":4294967296})",
         "", "JSON value is not a number.  Cannot convert it to a uint32_t."},
        {R"({"rebootRequestTimestampUtc":"2024-03-01T10:00:00","waitTimeBeforeRebootInSeconds":1.5})",
         "", "JSON value is not a number.  Cannot convert it to a uint32_t."},
        {R"(["2024-03-01T10:00:00"])", "", "Not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        zvtest::ClearLog();
        AmsRebootRequest request(transaction(c.request));
        std::string error;
        try {
            MessageParser().parse(request);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (std::string(c.error) == "*") {
            EXPECT_FALSE(error.empty());
        } else {
            EXPECT_EQ(error, c.error);
        }
        const std::string stored =
            request._dateTimeOfOriginalRebootRequired.is_not_a_date_time()
                ? std::string()
                : request.message + "|" + (request.forceReboot ? "1" : "0") + "|" +
                      pt::to_simple_string(request._dateTimeOfOriginalRebootRequired) + "|" +
                      std::to_string(request.waitTimeInSeconds);
        EXPECT_EQ(stored, c.stored);
        if (!stored.empty()) {
            EXPECT_TRUE(zvtest::AnyLogContains(
                "msg = [" + request.message + "] forceReboot = [" +
                (request.forceReboot ? "1" : "0") + " dateTimeOfOriginalRebootRequired = [" +
                pt::to_simple_string(request._dateTimeOfOriginalRebootRequired) + "]"));
        }
    }
}

}  // namespace
