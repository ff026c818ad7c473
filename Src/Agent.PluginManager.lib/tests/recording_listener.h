#pragma once
// A listener for the package manager's tests: records every call as one line
// ("PingPlugin p1 t1"), answers pings and terminations as told, and holds the
// two directories it is given, as the discovery program's listener does once
// its registration is answered.
#include <mutex>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/transactions/IPluginManagerEventListener.h"
#include "core/threading/ResetEvents.h"

namespace ywPluginManagerTest {

class RecordingListener : public ywPluginManager::IPluginManagerEventListener {
public:
    RecordingListener(const std::string& staging = {}, const std::string& plugins = {}) {
        stagingDirectory = staging;
        pluginsDirectory = plugins;
        if (!staging.empty() || !plugins.empty()) initialised.exchange(1);
    }

    void InstallationStarted(const utf_string& messageId,
                             const utf_string& transactionId) override {
        record("InstallationStarted " + messageId + " " + transactionId);
    }
    void InstallationCompleteNotifyAgent(const utf_string& messageId) override {
        record("InstallationCompleteNotifyAgent " + messageId);
    }
    void InstallationComplete(const utf_string& messageId, const utf_string& transactionId,
                              const utf_string& reply) override {
        record("InstallationComplete " + messageId + " " + transactionId + " " + reply);
    }
    void UninstallComplete(const utf_string& messageId, const utf_string& transactionId,
                           const utf_string& reply) override {
        record("UninstallComplete " + messageId + " " + transactionId + " " + reply);
    }
    bool TerminatePlugin(const utf_string& pluginId, const utf_string& transactionId) override {
        record("TerminatePlugin " + pluginId + " " + transactionId);
        return terminateAnswer;
    }
    bool PingPlugin(const utf_string& pluginId, const utf_string& transactionId) override {
        record("PingPlugin " + pluginId + " " + transactionId);
        return pingAnswer;
    }
    void RebootRequested(const utf_string& messageId) override {
        record("RebootRequested " + messageId);
    }
    ywCore::event_handle_t GetShutdownEvent() override { return shutdownEvent; }

    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

    bool pingAnswer = true;
    bool terminateAnswer = true;
    ywCore::event_handle_t shutdownEvent;

private:
    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

}  // namespace ywPluginManagerTest
