#pragma once
// What the plug-in supervision tests share: manifest files in a folder, and
// a scripted controller that the manager builds through its factory.
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "agent_test_support.h"
#include "core/errors/exceptions.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace plugintest {

// Writes a manifest file with the given mode.
inline void WriteManifest(const zvtest::TempFolder& folder, const std::string& name,
                          const std::string& json, mode_t mode = 0644) {
    zvtest::WriteFile(folder.str(name), json);
    ::chmod(folder.str(name).c_str(), mode);
}

// A manifest of a plug-in with a process of its own.
inline std::string ExeManifest(const std::string& id, const std::string& extra = "") {
    return "{\"id\":\"" + id + "\",\"processType\":\"exe\",\"fileName\":\"" + id + "\"" + extra +
           "}";
}

// A controller whose process is a script: GetWorkerProcessProxy fails a
// given number of times with a given code, then hands out a reference to
// the device ID it is told; shut-downs and wake-ups are counted and may run
// a hook.
class ScriptedController : public WorkerProcessController {
public:
    using WorkerProcessController::WorkerProcessController;

    std::atomic<int> failuresLeft{0};
    std::atomic<DWORD> failureCode{258};
    std::atomic<std::int64_t> failureCount{0};
    std::atomic<int> proxyCalls{0};
    std::atomic<int> shutdowns{0};
    std::atomic<int> wakeups{0};
    std::atomic<DWORD> lastShutdownWait{0};
    std::function<void()> onShutdown;
    std::function<void()> onWakeup;
    // Runs in GetWorkerProcessProxy before its reference is handed out.
    std::function<void()> onProxy;

    // The device ID of the scripted process; SetDeviceID only stores it.
    utf_string GetDeviceID() const override {
        std::lock_guard<std::mutex> lock(m_deviceLock);
        return m_deviceId;
    }
    void SetDeviceID(const utf_string& deviceId) override {
        std::lock_guard<std::mutex> lock(m_deviceLock);
        m_deviceId = deviceId;
    }
    std::int64_t UsageCount() const { return GetUsageCounter()->get(); }

    std::int64_t GetProcessFailureCount() const override { return failureCount.load(); }
    void OnWakeup(DWORD /*waitResult*/, std::uint64_t /*counter*/) override {
        ++wakeups;
        if (onWakeup) onWakeup();
    }
    WorkerProcessProxy_t GetWorkerProcessProxy(DWORD /*timeoutMs*/,
                                               const ywCore::event_handle_t& /*stopEvent*/,
                                               bool notify) override {
        ++proxyCalls;
        if (failuresLeft.load() > 0) {
            --failuresLeft;
            throw ywException(failureCode.load(), "scripted start failure of [" + GetId() + "]");
        }
        if (onProxy) onProxy();
        return MakeProxy(notify);
    }
    void ShutdownWorkerProcess(DWORD waitMs) override {
        lastShutdownWait = waitMs;
        if (onShutdown) onShutdown();
        ++shutdowns;
    }

private:
    mutable std::mutex m_deviceLock;
    utf_string m_deviceId;
};

// The factory that builds scripted controllers and keeps them by id.
class ScriptedFactory {
public:
    WorkerProcessManager::ControllerFactory_t Factory() {
        return [this](IWorkerProcessManager& manager, const PluginManifest_t& manifest) {
            auto controller = std::make_shared<ScriptedController>(manager, manifest);
            if (onMade) onMade(*controller);
            std::lock_guard<std::mutex> lock(m_lock);
            m_made[manifest.id] = controller;
            return controller;
        };
    }
    // The last controller made for the id; null when none was.
    std::shared_ptr<ScriptedController> Get(const std::string& id) {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto it = m_made.find(id);
        return it == m_made.end() ? nullptr : it->second.lock();
    }
    std::function<void(ScriptedController&)> onMade;

private:
    std::mutex m_lock;
    std::map<std::string, std::weak_ptr<ScriptedController>> m_made;
};

// A fresh agent state whose plug-ins directory is a new folder, and a
// manager of scripted controllers over it.
class PluginFixture : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
        TaskExecuter::destroy();
    }
    void TearDown() override {
        m_manager.reset();
        if (m_started) TaskExecuter::instance()->Stop(5000);
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }
    // The agent state read from an "executer" section with the keys and the
    // plug-ins folder; started when asked (its pool then runs works).
    TaskExecuter& Agent(const std::string& keys = "", bool start = false) {
        auto document = agenttest::Document(agenttest::Executer(keys) + "<locations><pluginsDir>" +
                                            plugins.str() + "</pluginsDir></locations>");
        TaskExecuter& te = *TaskExecuter::instance();
        te.ProcessConfigXml(document);
        if (start) {
            te.Start();
            m_started = true;
        }
        return te;
    }
    // A manager of its own over the agent state, with scripted controllers.
    WorkerProcessManager& Manager(const std::string& keys = "", bool start = false) {
        if (!m_manager) {
            m_manager =
                std::make_shared<WorkerProcessManager>(Agent(keys, start), factory.Factory());
        }
        return *m_manager;
    }
    // Registers the manifests written so far; returns the number of new ids.
    std::size_t Load() {
        WorkerProcessManager::PluginIdList_t ids;
        Manager().LoadPluginsInfo(ids);
        return ids.size();
    }
    void Write(const std::string& name, const std::string& json, mode_t mode = 0644) {
        WriteManifest(plugins, name, json, mode);
    }

    zvtest::TempFolder plugins;
    ScriptedFactory factory;

private:
    std::shared_ptr<WorkerProcessManager> m_manager;
    bool m_started = false;
};

}  // namespace plugintest
