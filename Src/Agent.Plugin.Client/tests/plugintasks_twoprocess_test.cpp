// The agent's tasks for a plug-in and the plug-in's sends, between the
// plug-in test program and the agent-side helper: registration and
// shut-down with the waits the agent may give, agent messages with their
// files, forged infrastructure messages, cancelled tasks, and sends that do
// not get through coming back to the plug-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent_helper_peer.h"
#include "core/text/rjson.h"
#include "fake_agent_end.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

using namespace pluginclienttest;

// One line of the plug-in program's message record.
struct Record {
    std::string via, id, type, data, sender, recipient, timeout;
    std::vector<std::string> files;
};

std::vector<Record> ReadRecords(const std::string& file) {
    std::vector<Record> records;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto json = zv::rjson::parse(line);
        const auto text = [&](const char* key) {
            return json.has(key) ? json.at(key).to_string() : std::string();
        };
        records.push_back(
            {text("via"), text("MessageId"), text("MessageType"), text("MessageData"),
             text("SenderId"), text("RecipientId"), text("Timeout"),
             json.has("files") ? json.at("files").to_vector() : std::vector<std::string>()});
    }
    return records;
}

std::vector<Record> Matching(const std::string& file, const std::string& via,
                             const std::string& type) {
    std::vector<Record> found;
    for (const auto& record : ReadRecords(file)) {
        if (record.via == via && (type.empty() || record.type == type)) found.push_back(record);
    }
    return found;
}

class PluginTasks {
public:
    explicit PluginTasks(const std::string& tag, std::vector<std::string> options = {})
        : endpoint("YWA" + tag + std::to_string(::getpid())),
          deviceId("0b5e55ed-" + tag + "-" + std::to_string(::getpid()) + ".YWWP"),
          records(folder.str("messages.jsonl")),
          helper(endpoint, deviceId, WithRecord(std::move(options), records)) {}

    // The records of that kind, waited for until there are at least count.
    std::vector<Record> Await(const std::string& via, const std::string& type, std::size_t count,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        zvtest::WaitUntil([&] { return Matching(records, via, type).size() >= count; }, limit);
        return Matching(records, via, type);
    }

    const std::string endpoint;
    const std::string deviceId;
    zvtest::TempFolder folder;
    const std::string records;
    AgentHelper helper;

private:
    static std::vector<std::string> WithRecord(std::vector<std::string> options,
                                               const std::string& file) {
        options.push_back("plugin:messages=" + file);
        return options;
    }
};

std::string Seen(const AgentHelper& helper) {
    return ::testing::PrintToString(helper.seen);
}

struct ShutdownRow {
    const char* name;
    const char* command;
    const char* timeout;  // the "timeout" the plug-in's code is told; null: not told
    bool answered;        // the task's answer reaches the agent
};

void PrintTo(const ShutdownRow& row, std::ostream* out) {
    *out << row.command;
}

class PluginShutdownWait : public ::testing::TestWithParam<ShutdownRow> {};

// Whatever the wait, a shut-down request ends the plug-in; a wait that does
// not read stops it without telling its code, and so does a request for
// which the plug-in holds no task.
TEST_P(PluginShutdownWait, EndsThePluginAndTellsItsCodeTheWait) {
    PluginAppData();
    const ShutdownRow& row = GetParam();
    PluginTasks run("sw");
    ASSERT_TRUE(run.helper.Expect("connected")) << Seen(run.helper);
    run.helper.Command(row.command);
    std::vector<std::string> lines = {"wait 1", "stopped"};
    if (row.answered) {
        lines.push_back(std::string(row.command).substr(0, std::string(row.command).find(' ')) +
                        " answered [] code [] error []");
    }
    EXPECT_TRUE(run.helper.ExpectAll(lines, std::chrono::seconds(15))) << Seen(run.helper);
    const auto told = Matching(run.records, "received", "infraShutdownPlugin");
    if (row.timeout == nullptr) {
        EXPECT_TRUE(told.empty()) << told.front().data;
    } else {
        ASSERT_EQ(1u, told.size());
        EXPECT_EQ(std::string("{\"timeout\":\"") + row.timeout + "\"}", told[0].data);
        EXPECT_EQ("00000000-0000-0000-0000-000000000000", told[0].id);
        EXPECT_EQ("AgentService", told[0].sender);
        EXPECT_EQ("300", told[0].timeout);
    }
    run.helper.CloseInput();
    EXPECT_EQ(0, run.helper.WaitExit(std::chrono::seconds(30)));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PluginShutdownWait,
    ::testing::Values(ShutdownRow{"Absent", "shutdown ", "2000", true},
                      ShutdownRow{"Empty", "shutdown ShutdownWait=", "2000", true},
                      ShutdownRow{"Unreadable", "shutdown-unreadable", "2000", true},
                      ShutdownRow{"Plus", "shutdown ShutdownWait=+1500", "1500", true},
                      ShutdownRow{"LowerCaseKey", "shutdown shutdownwait=1500", "1500", true},
                      ShutdownRow{"Zero", "shutdown ShutdownWait=0", "0", true},
                      ShutdownRow{"Blank", "shutdown ShutdownWait=15 00", nullptr, true},
                      ShutdownRow{"Fraction", "shutdown ShutdownWait=1.5", nullptr, true},
                      ShutdownRow{"Word", "shutdown ShutdownWait=abc", nullptr, true},
                      ShutdownRow{"TaskNotHeld", "shutdown-untasked ShutdownWait=1500", nullptr,
                                  false}),
    [](const ::testing::TestParamInfo<ShutdownRow>& info) { return info.param.name; });

// Registration reaches the plug-in's code as "infraRegisterPlugin"; the same
// type, in any case, sent as an agent message is refused and never
// delivered; other messages are, their "TaskProperties" found in any case
// and their files in the order named.
TEST(PluginTasksTwoProcess, RegistrationForgeriesAndAgentMessages) {
    PluginAppData();
    PluginTasks run("rf");
    ASSERT_TRUE(run.helper.Expect("connected")) << Seen(run.helper);
    run.helper.Command("register _pluginId=probe;_agent_deviceID=agent-1;_ams_deviceID=ams-2");
    EXPECT_TRUE(run.helper.Expect("register answered [] code [] error []")) << Seen(run.helper);
    auto registered = run.Await("received", "infraRegisterPlugin", 1);
    ASSERT_EQ(1u, registered.size());
    EXPECT_EQ(
        "{\"_agent_deviceID\":\"agent-1\",\"_ams_deviceID\":\"ams-2\",\"_pluginId\":\"probe\"}",
        registered[0].data);
    EXPECT_EQ("probe", registered[0].recipient);
    EXPECT_EQ("AgentService", registered[0].sender);

    for (const char* type : {"infraRegisterPlugin", "INFRASHUTDOWNPLUGIN"}) {
        run.helper.Command(std::string("message MessageId=forged-1;MessageType=") + type +
                           ";MessageData={\"_agent_deviceID\":\"x\"}");
        EXPECT_TRUE(run.helper.Expect(std::string("message answered [infraError] code [13] error "
                                                  "[message type [") +
                                      type + "] is not accepted from the agent]"))
            << Seen(run.helper);
    }

    const boost::filesystem::path files =
        boost::filesystem::path(PluginAppData()) / "MessageData" / ("rf" + run.deviceId);
    boost::filesystem::create_directories(files);
    std::vector<std::string> paths;
    for (const char* name : {"c.txt", "a.txt", "b.txt"}) {
        paths.push_back((files / name).string());
        std::ofstream(paths.back()) << name;
    }
    run.helper.Command("message-lower MessageId=m-1;MessageType=Hello;_file_names=" + paths[0] +
                       ";_file_names1=" + paths[1] + ";_file_names2=" + paths[2]);
    EXPECT_TRUE(run.helper.Expect("message-lower answered [endtask] code [] error []"))
        << Seen(run.helper);
    const auto hello = run.Await("received", "Hello", 1);
    ASSERT_EQ(1u, hello.size());
    EXPECT_EQ("m-1", hello[0].id);
    EXPECT_EQ((std::vector<std::string>{"c.txt", "a.txt", "b.txt"}), hello[0].files);

    // Nothing forged reached the code; the registration it knows stays.
    EXPECT_EQ(1u, Matching(run.records, "received", "infraRegisterPlugin").size());
    EXPECT_EQ(0u, Matching(run.records, "received", "INFRASHUTDOWNPLUGIN").size());

    // The plug-in's own send: properties first, then its files in its order.
    run.helper.Command(
        "message MessageType=SendBack;MessageData={\"count\":1,\"timeout\":\"30\",\"files\":[\"" +
        paths[2] + "\",\"" + paths[0] + "\",\"" + paths[1] + "\"]}");
    const std::string sent = run.helper.ExpectPrefix("p2a Probe ");
    EXPECT_NE(std::string::npos, sent.find(" TaskProperties,b.txt,c.txt,a.txt")) << sent;
    run.helper.CloseInput();
    EXPECT_EQ(0, run.helper.WaitExit(std::chrono::seconds(30)));
    boost::system::error_code ec;
    boost::filesystem::remove_all(files, ec);
}

// A task the agent cancels while the plug-in's code holds its message gets
// no answer once the code returns.
TEST(PluginTasksTwoProcess, CancelledTaskGetsNoEndtask) {
    PluginAppData();
    PluginTasks run("ct");
    ASSERT_TRUE(run.helper.Expect("connected")) << Seen(run.helper);
    const std::string go = run.folder.str("go");
    run.helper.Command("message MessageType=Hold;MessageData=" + go + " nowait");
    ASSERT_EQ(1u, run.Await("received", "Hold", 1).size());
    run.helper.Command("cancel");
    // The ping travels behind the cancel command: once answered, the
    // plug-in has handled the cancel.
    run.helper.Command("ping");
    ASSERT_TRUE(run.helper.Expect("pinged 0")) << Seen(run.helper);
    std::ofstream(go) << "go";
    ASSERT_EQ(1u, run.Await("returned", "Hold", 1).size());
    // Any answer would have been queued before this ping's.
    run.helper.Command("ping");
    ASSERT_TRUE(run.helper.Expect("pinged 0")) << Seen(run.helper);
    run.helper.Command("last");
    EXPECT_TRUE(run.helper.Expect("last open")) << Seen(run.helper);

    // Without the cancel the same message is answered.
    const std::string again = run.folder.str("again");
    std::ofstream(again) << "go";
    run.helper.Command("message MessageType=Hold;MessageData=" + again);
    EXPECT_TRUE(run.helper.Expect("message answered [endtask] code [] error []"))
        << Seen(run.helper);
    run.helper.CloseInput();
    EXPECT_EQ(0, run.helper.WaitExit(std::chrono::seconds(30)));
}

// Requests sent before the loop's first exchange, and requests sent while
// the agent cannot be reached, come back to the plug-in's code once each.
TEST(PluginTasksTwoProcess, UndeliveredRequestsComeBackOnceEach) {
    PluginAppData();
    // The first ping is dropped: the loop's first exchange comes only after
    // its reconnect wait, long after the early sends ran.
    PluginTasks run("ud", {"drop=1", "plugin:early=2", "plugin:longtimeout_ms=1500"});
    const auto early = run.Await("failed", "Probe", 2);
    EXPECT_EQ(2u, early.size());
    ASSERT_TRUE(run.helper.Expect("connected")) << Seen(run.helper);

    // The plug-in sends its three requests once the agent stopped serving
    // exchanges; each waits its "Timeout" of one second in vain.
    const std::string go = run.folder.str("go");
    run.helper.Command(
        "message MessageType=SendBack;MessageData={\"count\":3,\"timeout\":\"1\","
        "\"after\":\"" +
        go + "\"} nowait");
    ASSERT_EQ(1u, run.Await("received", "SendBack", 1).size());
    run.helper.Command("stall");
    ASSERT_TRUE(run.helper.Expect("stalled")) << Seen(run.helper);
    std::ofstream(go) << "go";
    const auto failed = run.Await("failed", "Probe", 5, std::chrono::seconds(30));
    std::map<std::string, int> ids;
    for (const auto& record : failed) ++ids[record.id];
    EXPECT_EQ(5u, ids.size());
    for (const auto& id : ids) EXPECT_EQ(1, id.second) << id.first;
    // None of them reached the agent.
    for (const auto& line : run.helper.seen) EXPECT_NE(0u, line.find("p2a ")) << line;
    run.helper.CloseInput();
    EXPECT_EQ(0, run.helper.WaitExit(std::chrono::seconds(30)));
}

}  // namespace
