// "AgentReprovision" over the real agent state, provisioning work and
// provisioning run, with a scripted provisioning executer: what the work
// is given, what the answer carries, the refused requests that start
// nothing, the stop, and requests that meet a running work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/handlers/AgentReprovisionTaskHandler.h"
#include "Agent.Service.Lib/provisioning/ProvisionWork.h"
#include "agent_test_support.h"
#include "log_capture.h"
#include "scripted_run_executer.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using ywAsyncRpcCommon::AgentMessage_t;

// How the connection choice the work got answers for a server connection
// and a plug-in connection; empty when the work got no predicate at all.
struct Choice {
    bool given = false;
    bool server = false;
    bool plugin = false;
};

class ReprovisionTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
        Fresh();
    }
    void TearDown() override {
        Release();
        FreshLogCaptureTest::TearDown();
    }

    // A new agent state with a started pool, every provisioning attempt
    // ending with `code` (after the gate opens, when one is set): 0 as a
    // success, any other code as a failed server call.
    void Fresh(DWORD code = 0, ywCore::manualresetevent* gate = nullptr) {
        Release();
        m_executer = std::make_unique<zvtest::ScriptedRunExecuter>();
        m_executer->pastEnd = Outcome(code);
        m_executer->onAttempt = [gate](std::size_t) {
            if (gate) ywCore::WaitForSingleEvent(gate->GetHandle(), 10000);
        };
        m_scope = std::make_unique<zvtest::RunExecuterScope>(*m_executer);
        TaskExecuter* executer = TaskExecuter::instance();
        auto document = agenttest::Document(
            agenttest::Executer("<deviceID>dev-1</deviceID>") +
            "<target><host>ams.example</host><port>17778</port><protocol>https</protocol>"
            "</target>");
        executer->ProcessConfigXml(document);
        executer->SetProvisionRunningModeForTests(
            [this](const TaskExecuter::FilterSessionFunc_t& filter) {
                std::lock_guard<std::mutex> lock(m_lock);
                ++m_runningModeCalls;
                m_choice.given = static_cast<bool>(filter);
                if (filter) {
                    m_choice.server = filter("5a1e0c3d-7e2f-4b6a-9c01-3f2e1d0c9b8a.ZUR");
                    m_choice.plugin = filter("11111111-0000-4000-8000-000000000001.YWWP");
                }
            });
        m_runningModeCalls = 0;
        m_choice = Choice();
        executer->GetScheduler().Start();
    }
    void Release() {
        if (!TaskExecuter::exists()) return;
        TaskExecuter::instance()->GetScheduler().Shutdown(5000);
        TaskExecuter::destroy();
        m_scope.reset();
    }
    static zvtest::ScriptedRunExecuter::Attempt Outcome(DWORD code) {
        if (code == 0) return zvtest::ScriptedRunExecuter::Attempt(0, 0);
        return zvtest::ScriptedRunExecuter::Attempt(1, code, 0, {{"message", "server said no"}});
    }

    static AgentMessage_t Request(const utf_string& data, const utf_string& timeout = "10") {
        AgentMessage_t message;
        message.SetMessageId("7d444840-9dc0-11d1-b245-5ffdce74fad2");
        message.SetSourceEndpointId("5a1e0c3d-7e2f-4b6a-9c01-3f2e1d0c9b8a.ZUR");
        message.SetSenderId("ZUR");
        message.SetTargetEndpointId("dev-1");
        message.SetRecipientId("AgentService");
        message.SetMessageType("AgentReprovision");
        message.SetTimeout(timeout);
        message.SetMessageData(data);
        return message;
    }
    std::size_t Calls() const { return m_executer->Count("CreateRequestProvisionWork"); }
    int RunningModeCalls() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_runningModeCalls;
    }
    Choice ChoiceSeen() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_choice;
    }

    std::unique_ptr<zvtest::ScriptedRunExecuter> m_executer;
    std::unique_ptr<zvtest::RunExecuterScope> m_scope;
    AgentReprovisionTaskHandler m_handler;
    ywCore::manualresetevent m_shutdown;
    std::mutex m_lock;
    int m_runningModeCalls = 0;
    Choice m_choice;
};

TEST_F(ReprovisionTest, RequestDecidesTheWorkAndTheAnswerCarriesItsResult) {
    struct Case {
        const char* data;
        DWORD code;
        bool recreateCert;
        Choice choice;
        const char* answer;
    };
    const Case cases[] = {
        {"", 0, false, {true, false, false}, R"({"ProvisionCode":0,"ProvisionMessage":""})"},
        {R"({"RecreateCert":true,"SessionsReset":1})",
         0,
         true,
         {true, true, false},
         R"({"ProvisionCode":0,"ProvisionMessage":""})"},
        {R"({"SessionsReset":2})",
         0,
         false,
         {false, false, false},
         R"({"ProvisionCode":0,"ProvisionMessage":""})"},
        {R"({"SessionsReset":-1,"RecreateCert":false})",
         0,
         false,
         {false, false, false},
         R"({"ProvisionCode":0,"ProvisionMessage":""})"},
        {R"({"RecreateCert":null,"SessionsReset":null,"Other":"x"})",
         0,
         false,
         {true, false, false},
         R"({"ProvisionCode":0,"ProvisionMessage":""})"},
        // A failed attempt that ends within the wait is answered once the
        // wait is over: the work goes on retrying.
        {"{}", 5, false, {}, R"({"ProvisionCode":5,"ProvisionMessage":"server said no"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        Fresh(c.code);
        AgentMessage_t response;
        ASSERT_TRUE(m_handler.GetResponseMessage(Request(c.data, c.code == 0 ? "10" : "1"),
                                                 response, m_shutdown.GetHandle()));
        EXPECT_EQ(response.GetMessageData(), c.answer);
        EXPECT_EQ(response.GetResponseTo(), "7d444840-9dc0-11d1-b245-5ffdce74fad2");
        EXPECT_EQ(response.GetResponseStatus(), "ValidResponse");
        // The request is named briefly, not with its whole property list.
        const auto received = zvtest::LinesContaining("AgentReprovision message was received: ");
        ASSERT_FALSE(received.empty());
        EXPECT_NE(received.back().text.find("received: MessageID "
                                            "[7d444840-9dc0-11d1-b245-5ffdce74fad2], "
                                            "MessageType [AgentReprovision]"),
                  std::string::npos)
            << received.back().text;
        EXPECT_EQ(received.back().text.find("key=["), std::string::npos);

        ASSERT_EQ(Calls(), 1u);
        EXPECT_EQ(m_executer->recreate, c.recreateCert);
        if (c.code == 0) {
            ASSERT_TRUE(zvtest::WaitUntil([&] { return RunningModeCalls() == 1; }));
            const Choice seen = ChoiceSeen();
            EXPECT_EQ(seen.given, c.choice.given);
            EXPECT_EQ(seen.server, c.choice.server);
            EXPECT_EQ(seen.plugin, c.choice.plugin);
        } else {
            EXPECT_EQ(RunningModeCalls(), 0);
        }
    }
}

TEST_F(ReprovisionTest, RefusedRequestStartsNoWork) {
    struct Case {
        const char* data;
        const char* timeout;
        const char* text;  // empty: any exception of the expected kind
    };
    const char* notANumber = "JSON value is not a number.  Cannot convert it to a int32_t.";
    const Case cases[] = {
        {R"({"RecreateCert":"true"})", "10",
         "JSON value is not a boolean.  Cannot convert it to a bool."},
        {R"({"SessionsReset":"1"})", "10", notANumber},
        // Numbers that are no 32-bit integer fail like a text.
        {R"({"SessionsReset":1.5})", "10", notANumber},
        {R"({"SessionsReset":1e3})", "10", notANumber},
        {R"({"SessionsReset":4294967296})", "10", notANumber},
        {"[1]", "10", "Not an object"},
        {"{\"RecreateCert\":", "10", ""},
        // The time-out is read before the work is made.
        {"", "soon", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.data) + " / " + c.timeout);
        AgentMessage_t response;
        std::string text;
        try {
            m_handler.GetResponseMessage(Request(c.data, c.timeout), response,
                                         m_shutdown.GetHandle());
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            text = e.what();
        }
        if (*c.text) {
            EXPECT_EQ(text, c.text);
        }
        EXPECT_TRUE(response.GetMessageData().empty());
        EXPECT_FALSE(zvtest::AnyLogContains("recreate certificate flag ["));
        EXPECT_EQ(Calls(), 0u);
    }
}

TEST_F(ReprovisionTest, TimeoutZeroAnswersTheInitialResultAndTheWorkGoesOn) {
    ywCore::manualresetevent gate;
    Fresh(0, &gate);
    AgentMessage_t response;
    ASSERT_TRUE(m_handler.GetResponseMessage(Request("", "0"), response, m_shutdown.GetHandle()));
    EXPECT_EQ(response.GetMessageData(), R"({"ProvisionCode":4294967295,"ProvisionMessage":""})");

    gate.set();
    EXPECT_TRUE(zvtest::WaitUntil([&] { return RunningModeCalls() == 1; }));
}

TEST_F(ReprovisionTest, StopDuringTheWaitSendsNoAnswer) {
    ywCore::manualresetevent gate;
    Fresh(0, &gate);
    AgentMessage_t response;
    auto answered = std::async(std::launch::async, [&] {
        return m_handler.GetResponseMessage(Request("", "60"), response, m_shutdown.GetHandle());
    });
    ASSERT_TRUE(zvtest::WaitUntil([this] { return Calls() == 1u; }));
    m_shutdown.set();
    ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(answered.get());
    EXPECT_TRUE(response.GetMessageData().empty());
    EXPECT_TRUE(response.GetMessageId().empty());
    gate.set();
}

// Two works side by side would provision over one certificate store and one
// configuration file: the second request joins the running work.
TEST_F(ReprovisionTest, SecondRequestJoinsTheRunningWork) {
    ywCore::manualresetevent gate;
    Fresh(0, &gate);
    AgentMessage_t first;
    AgentMessage_t second;
    auto firstAnswered = std::async(std::launch::async, [&] {
        return m_handler.GetResponseMessage(Request("", "30"), first, m_shutdown.GetHandle());
    });
    std::this_thread::sleep_for(50ms);
    auto secondAnswered = std::async(std::launch::async, [&] {
        return m_handler.GetResponseMessage(Request(R"({"RecreateCert":true})", "30"), second,
                                            m_shutdown.GetHandle());
    });
    ASSERT_TRUE(zvtest::WaitUntil([] {
        return zvtest::AnyLogContains(
            "provision work is already running, request joins it, recreate certificate flag [1]");
    }));
    gate.set();
    ASSERT_EQ(firstAnswered.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(secondAnswered.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(firstAnswered.get());
    EXPECT_TRUE(secondAnswered.get());

    EXPECT_EQ(Calls(), 1u);
    EXPECT_EQ(first.GetMessageData(), R"({"ProvisionCode":0,"ProvisionMessage":""})");
    EXPECT_EQ(second.GetMessageData(), first.GetMessageData());
    EXPECT_EQ(zvtest::LinesContaining("recreate certificate flag [0], timeout [").size(), 1u);
    EXPECT_EQ(RunningModeCalls(), 1);
}

// Requests arriving together all join one work; once it has finished, it is
// not joined again: the next request starts a work of its own and answers
// that work's result, not the finished one's.
TEST_F(ReprovisionTest, RequestsTogetherJoinOneWorkAndALaterOneStartsAnother) {
    ywCore::manualresetevent gate;
    Fresh(0, &gate);
    constexpr int kRequests = 8;
    std::vector<AgentMessage_t> answers(kRequests);
    std::vector<std::future<bool>> answered;
    for (int i = 0; i < kRequests; ++i) {
        answered.push_back(std::async(std::launch::async, [&, i] {
            return m_handler.GetResponseMessage(Request("", "30"), answers[i],
                                                m_shutdown.GetHandle());
        }));
    }
    ASSERT_TRUE(zvtest::WaitUntil([] {
        return zvtest::LinesContaining("provision work is already running, request joins it")
                   .size() == kRequests - 1;
    }));
    gate.set();
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_EQ(answered[i].wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(answered[i].get());
        EXPECT_EQ(answers[i].GetMessageData(), R"({"ProvisionCode":0,"ProvisionMessage":""})");
    }
    EXPECT_EQ(Calls(), 1u);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return RunningModeCalls() == 1; }));

    // The finished work's success must not answer a new request.
    m_executer->pastEnd = Outcome(7);
    AgentMessage_t later;
    ASSERT_TRUE(m_handler.GetResponseMessage(Request(R"({"RecreateCert":true})", "1"), later,
                                             m_shutdown.GetHandle()));
    EXPECT_NE(later.GetMessageData().find(R"({"ProvisionCode":7,)"), std::string::npos)
        << later.GetMessageData();
    ASSERT_EQ(Calls(), 2u);
    EXPECT_TRUE(m_executer->recreate);
    EXPECT_EQ(zvtest::LinesContaining("recreate certificate flag [1], timeout [").size(), 1u);
}

}  // namespace
