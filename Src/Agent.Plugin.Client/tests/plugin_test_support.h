#pragma once
// The plug-in's executer and its work under test: every test starts with a
// fresh executer, client queue processor, facade and rate limiter of log
// reports, captures the log, and has an endpoint name and an agent endpoint
// of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "Agent.Plugin.Client/Communications.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "AsyncRpcCommon/processors/SmartLogging.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "fake_agent_end.h"
#include "log_capture.h"

namespace pluginclienttest {

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        PluginAppData();
        ResetAll();
        ywCore::logger::destroy();
        zvtest::StartLogCapture(0x1F);
    }
    void TearDown() override {
        ResetAll();
        ywCore::logger::destroy();
    }
    static void ResetAll() {
        ZorvikAgentPluginClient::Communications::ResetForTests();
        ZorvikAgentPluginClientImpl::TaskExecuter::ResetForTests();
        // The loop's loud-once reports are per process: each test starts
        // with none made.
        ywAsyncRpcCommon::SmartLogging::ResetForTests();
    }
    static ZorvikAgentPluginClientImpl::TaskExecuter& Executer() {
        return *ZorvikAgentPluginClientImpl::TaskExecuter::instance();
    }
    // A configuration document with the given values of one section.
    static ywAsyncRpcCommon::CMapXml Config(
        const std::vector<std::tuple<std::string, std::string, std::string>>& values) {
        ywAsyncRpcCommon::CMapXml document("configuration");
        for (const auto& value : values) {
            document.SetValue(std::get<0>(value), std::get<1>(value), std::get<2>(value));
        }
        return document;
    }

    const std::string pid = std::to_string(::getpid());
    // The agent's endpoint name and the plug-in's device ID.
    const std::string agentEndpoint = "YWA" + pid + "ab12";
    const std::string clientId = "0b5e55ed-" + pid + "-4000-8000-000000000001.YWWP";
};

}  // namespace pluginclienttest
