#pragma once
// The job engine in one process for tests: a plug-ins root and a database
// file of the test's own, the configuration made over them, every request
// the engine sends recorded with its MessageId, the agent's answers built as
// responses, and the service made as the program makes it. A test that lets
// the engine terminate lowers the delay and gets a fresh plug-in client
// afterwards (the shutdown event stays set for good).
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Agent.Plugin.Client/TaskExecuter.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/settings/CommandLineArgs.h"
#include "core/text/codecs.h"
#include "jobengine/agent/EngineTerminate.h"
#include "jobengine/agent/JobEngineConfiguration.h"
#include "jobengine/agent/RequestSender.h"
#include "jobengine/app/JobEngineService.h"
#include "jobengine/tests/configuration_support.h"
#include "netsys/ProcessRegistry.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace apptest {

// The entry name of the database key with the agent.
inline const char* const kKeyEntry = "EbtCoqxjr_8d1521g89k7m";

// The Base64 text of n bytes of the fill value.
inline std::string KeyOfBytes(std::size_t n, unsigned char fill = 'K') {
    return ywCore::Base64Encode(std::vector<unsigned char>(n, fill), false);
}

// The agent's "GetAgentConfigData" answer data holding this key text.
inline std::string KeyAnswerData(const std::string& keyText) {
    return std::string("{\"PluginDataSec\":{\"") + kKeyEntry + "\":\"" + keyText + "\"}}";
}

struct Sent {
    std::string type, id, data;
};

// Records every request the engine sends, with its MessageId, while it
// lives. A test may make the sends fail.
class Requests {
public:
    Requests() {
        m_previous = JobEngine::SetRequestSender([this](ywAsyncRpcCommon::AgentMessage_t& m) {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_failure.empty()) throw std::runtime_error(m_failure);
            m_sent.push_back({m.GetMessageType(), m.GetMessageId(), m.GetMessageData()});
        });
    }
    ~Requests() { JobEngine::SetRequestSender(m_previous); }
    Requests(const Requests&) = delete;
    Requests& operator=(const Requests&) = delete;

    std::vector<Sent> All() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_sent;
    }
    std::vector<Sent> OfType(const std::string& type) const {
        std::vector<Sent> found;
        for (const auto& s : All()) {
            if (s.type == type) found.push_back(s);
        }
        return found;
    }
    // The last request sent; fails the test when there is none.
    Sent Last() const {
        const auto all = All();
        if (all.empty()) {
            ADD_FAILURE() << "no request sent";
            return {};
        }
        return all.back();
    }
    // Sends fail with this text from now on (empty: they succeed again).
    void FailWith(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_failure = text;
    }

private:
    mutable std::mutex m_lock;
    std::vector<Sent> m_sent;
    std::string m_failure;
    JobEngine::RequestSender_t m_previous;
};

// The agent's answer of this type to the request id, with the status and
// data.
inline ywAsyncRpcCommon::AgentMessage_t AgentAnswer(const std::string& type,
                                                    const std::string& responseTo,
                                                    const std::string& status,
                                                    const std::string& data) {
    ywAsyncRpcCommon::AgentMessage_t message;
    message.SetMessageId("answer-" + responseTo);
    message.SetMessageType(type);
    message.SetSenderId("AgentService");
    message.SetRecipientId("JobEngine");
    if (!responseTo.empty()) message.SetResponseTo(responseTo);
    if (!status.empty()) message.SetResponseStatus(status);
    message.SetMessageData(data);
    return message;
}

// A test's own plug-ins root (plugins/jobengine is the engine's folder) and
// database file, the configuration made from them, every level of the log
// captured, and the requests recorded.
class EngineFixture : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        zvtest::FreshLogCaptureTest::SetUp();
        boost::filesystem::create_directories(root.path() / "plugins" / "jobengine");
        ASSERT_NO_FATAL_FAILURE(zvtest::MakeEngineConfigurationIn(root.str("plugins/jobengine")));
        UseDatabase(db);
    }
    void TearDown() override {
        service.reset();
        ywnetsys::ProcessRegistry::instance()->cleanup(200, 2000);
        // Its monitor logs until it stops: before the capture goes.
        ywnetsys::ProcessRegistry::destroy();
        JobEngine::JobEngineConfiguration::ResetForTests();
        JobEngine::SetTerminateDelayForTests(-1);
        zvtest::FreshLogCaptureTest::TearDown();
    }

    // The database path the configuration gives the store.
    void UseDatabase(const std::string& path) {
        ywCore::CommandLineArgs args;
        args.Set("dbfile", path.c_str());
        auto& configuration = JobEngine::JobEngineConfiguration::instance();
        configuration.set_command_line(args);
        configuration.apply_command_line();
    }
    // The service as the program makes it.
    void MakeService() { service = std::make_unique<JobEngine::JobEngineService>(); }

    // Lets a termination run with a 1 s delay: its line tells it from one
    // that does not wait.
    void LowerTerminateDelay() { JobEngine::SetTerminateDelayForTests(1); }
    // True when the engine was terminated (waiting); the plug-in client is
    // then made anew for what follows.
    bool TakeTermination() {
        const bool terminated =
            zvtest::AnyLogContains(
                "Terminating job engine due to previous errors, delay [1] sec(s)") &&
            zvtest::AnyLogContains("signaling shutdown event");
        ZorvikAgentPluginClientImpl::TaskExecuter::ResetForTests();
        return terminated;
    }

    // The captured texts that equal one of the given ones, in order.
    static std::vector<std::string> LinesAmong(const std::vector<std::string>& wanted) {
        std::vector<std::string> found;
        for (const auto& text : zvtest::LogTexts()) {
            for (const auto& w : wanted) {
                if (text == w) found.push_back(text);
            }
        }
        return found;
    }
    static std::size_t CountLines(const std::string& text) { return LinesAmong({text}).size(); }

    zvtest::TempFolder root{"jsvc"};
    const std::string db = root.str("jobdb.sqlite");
    Requests requests;
    std::unique_ptr<JobEngine::JobEngineService> service;
};

}  // namespace apptest
