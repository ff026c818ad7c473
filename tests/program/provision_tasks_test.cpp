// The server's provisioning tasks as the hub sends them to a provisioning run
// of the driver: what each kind of request is answered with, and the outcome
// the run then reports.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "provision_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

const char kAllBitsSet[] = "18446744073709551615";

struct TaskRow {
    const char* name;
    // The items of the hub's "provision-task" command.
    std::string items;
    // The one result the hub receives.
    std::string resultName;
    bool passed;
    // Entries the result's map holds; with `exact`, nothing else.
    std::map<std::string, std::string> result;
    bool exact;
    // The run's provision state.
    std::string state;
    // Whether certificates are in the store afterwards.
    bool installed;
};

TEST(ProvisionTasks, EachRequestKindIsAnsweredAndEndsTheRunWithItsOutcome) {
    const auto& certs = ProvisionCerts();
    const std::vector<TaskRow> rows = {
        {"misspelt kind",
         "map task=Identify",
         "ProvisionError",
         false,
         {{"taskError_tm_", "Invalid task [Identify]"}, {"taskErrorCode_tm_", kAllBitsSet}},
         false,
         kAllBitsSet,
         false},
        {"empty map",
         "map",
         "ProvisionError",
         false,
         {{"taskError_tm_", "Invalid task []"}, {"taskErrorCode_tm_", kAllBitsSet}},
         false,
         kAllBitsSet,
         false},
        {"cancel with a code",
         "map task=provision_cancel code=-5",
         "ProvisionResult",
         true,
         {{"task", "provision_cancel"}},
         true,
         "18446744073709551611",
         false},
        {"cancel without a code",
         "map task=provision_cancel",
         "ProvisionResult",
         true,
         {{"task", "provision_cancel"}},
         true,
         kAllBitsSet,
         false},
        {"data without files",
         ProvisionDataMap(1),
         "ProvisionResult",
         true,
         {{"task", "provision_cancel"}, {"provision_code", "2"}},
         true,
         "2",
         false},
        {"files named in other letter case",
         "file CERTIFICATE=" + certs.agentP12File + " file Ca_Certificate=" + certs.caDerFile +
             " " + ProvisionDataMap(1),
         "ProvisionResult",
         true,
         {{"task", "provision_complete"},
          {"provision_code", "0"},
          {"agent_cert_subject", certs.agentSubject}},
         false,
         "0",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HubProcess hub(ProvisionHubOptions());
        ASSERT_NE(0, hub.Port());
        AgentFolder folder;
        AgentRun driver(LinkDriver(folder), folder, DriverArguments(hub.Port(), {"wait=20000"}));
        std::size_t at = 0;
        ASSERT_FALSE(WaitForProvisionRequest(hub, at).empty()) << driver.Stdout() << folder.Log();
        hub.Send("provision-task - " + row.items);
        const std::string line = hub.WaitForLine("provision-result provision-1 ", 20s, &at);
        ASSERT_FALSE(line.empty()) << TaskLines(hub) << folder.Log();
        EXPECT_EQ(0u, line.find("provision-result provision-1 " + row.resultName + " " +
                                (row.passed ? "1 " : "0 ")))
            << line;
        const zv::rjson map = ResultMap(line);
        for (const auto& entry : row.result) {
            ASSERT_TRUE(map.has(entry.first)) << entry.first << " in " << line;
            EXPECT_EQ(entry.second, map.at(entry.first).to_string()) << entry.first;
        }
        if (row.exact) {
            EXPECT_EQ(row.result.size(), map.to_map().size()) << line;
        }
        EXPECT_FALSE(hub.WaitForLine("provision-answer provision-1 ", 10s, &at).empty());

        ASSERT_TRUE(driver.Wait(40s)) << driver.Stdout();
        const std::string out = driver.Stdout();
        EXPECT_EQ("0", DriverLine(out, "wait")) << out;
        EXPECT_EQ(row.state, DriverLine(out, "state")) << out;
        EXPECT_EQ("0", DriverLine(out, "workwait")) << out;
        EXPECT_EQ(row.installed, !FilesIn(folder.Path("cert")).empty());
    }
}

// A task that ends after "identify" alone ends the run with all bits set
// and neither messages nor an installed certificate.
TEST(ProvisionTasks, ATaskEndedAfterIdentifyEndsTheRunUndecided) {
    HubProcess hub(ProvisionHubOptions());
    ASSERT_NE(0, hub.Port());
    AgentFolder folder;
    AgentRun driver(LinkDriver(folder), folder, DriverArguments(hub.Port(), {"wait=30000"}));
    std::size_t at = 0;
    ASSERT_FALSE(WaitForProvisionRequest(hub, at).empty()) << driver.Stdout() << folder.Log();
    hub.Send("provision-task - Timeout_ms=2000 map task=identify");
    EXPECT_FALSE(
        hub.WaitForLine("provision-result provision-1 ProvisionResult 1 ", 20s, &at).empty());
    ASSERT_TRUE(driver.Wait(60s)) << driver.Stdout();
    const std::string out = driver.Stdout();
    EXPECT_EQ("0", DriverLine(out, "wait")) << out;
    EXPECT_EQ(kAllBitsSet, DriverLine(out, "state")) << out;
    EXPECT_TRUE(DriverResults(out).empty()) << out;
    EXPECT_TRUE(FilesIn(folder.Path("cert")).empty());
}

}  // namespace
