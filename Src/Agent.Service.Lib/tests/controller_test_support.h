#pragma once
// What the tests of real plug-in processes share: the agent state started
// with its worker process manager and the IPC server that plug-ins reach,
// a plug-ins folder holding copies of the probe plug-in, and readers of
// what the probes write (their start dumps and their event lines).
#include <sys/stat.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/ipc/LocalIpcServer.h"
#include "Agent.Service.Lib/plugins/WorkerProcessController.h"
#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "Agent.Service.Lib/service/AgentRpcService.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "agent_test_support.h"
#include "app_data.h"
#include "core/host/directories.h"
#include "log_capture.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace probetest {

// The probe's lines in its "events" file: pid and event text.
struct ProbeEvent {
    long pid = 0;
    std::string text;
};

class ProbeFolder {
public:
    ProbeFolder() = default;
    std::string str(const std::string& name = "") const { return m_dir.str(name); }

    std::vector<ProbeEvent> Events() const {
        std::vector<ProbeEvent> events;
        std::istringstream in(zvtest::ReadFile(m_dir.str("events")));
        std::string line;
        while (std::getline(in, line)) {
            const auto blank = line.find(' ');
            if (blank == std::string::npos) continue;
            events.push_back({std::stol(line.substr(0, blank)), line.substr(blank + 1)});
        }
        return events;
    }
    // The pids of the events with exactly this text, in order.
    std::vector<long> PidsOf(const std::string& text) const {
        std::vector<long> pids;
        for (const auto& event : Events()) {
            if (event.text == text) pids.push_back(event.pid);
        }
        return pids;
    }
    bool WaitCount(const std::string& text, std::size_t count,
                   std::chrono::milliseconds deadline = std::chrono::milliseconds(15000)) const {
        return zvtest::WaitUntil([&] { return PidsOf(text).size() >= count; }, deadline);
    }
    // The lines the probe of that pid wrote about its start, in order.
    std::vector<std::string> Dump(long pid) const {
        std::vector<std::string> lines;
        std::istringstream in(zvtest::ReadFile(m_dir.str(std::to_string(pid) + ".txt")));
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }
    // The values of the dump lines that begin with the prefix.
    std::vector<std::string> DumpValues(long pid, const std::string& prefix) const {
        std::vector<std::string> values;
        for (const auto& line : Dump(pid)) {
            if (boost::starts_with(line, prefix)) values.push_back(line.substr(prefix.size()));
        }
        return values;
    }
    std::string DumpValue(long pid, const std::string& prefix) const {
        const auto values = DumpValues(pid, prefix);
        return values.empty() ? std::string("<none>") : values.front();
    }

private:
    zvtest::TempFolder m_dir{"zv-probe"};
};

// Copies the probe program to the path (folders made as needed), mode 0755
// unless told.
inline std::string InstallProbe(const boost::filesystem::path& path, mode_t mode = 0755) {
    boost::filesystem::create_directories(path.parent_path());
    boost::filesystem::copy_file(ZV_PLUGIN_PROBE, path,
                                 boost::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), mode);
    return path.string();
}

// A manifest of a probe plug-in: the file name (relative to the plug-ins
// folder unless absolute), its arguments (a JSON text), further members and
// fipsPaths ("false" unless told, so that the agent's FIPS paths are left
// out).
inline std::string ProbeManifest(const std::string& id, const std::string& fileName,
                                 const std::string& arguments = "", const std::string& extra = "",
                                 const std::string& fipsPaths = "false") {
    std::string json = "{\"id\":\"" + id + "\",\"processType\":\"exe\",\"fileName\":\"" + fileName +
                       "\",\"fipsPaths\":\"" + fipsPaths + "\"";
    if (!arguments.empty()) json += ",\"commandLineArguments\":" + arguments;
    return json + extra + "}";
}

// A registration wait that ends a failed start within a test's time.
constexpr const char* kRegisterWait =
    "<worker_process_manager><agent_register_timeout>10000</agent_register_timeout>"
    "</worker_process_manager>";

// The agent state started over a plug-ins folder, with the IPC server that
// serves the plug-in endpoints and the worker process manager's thread.
class AgentWithPlugins : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        // The agent's data, and with it the IPC sockets, in the process's
        // short temporary folder: under the test program's own folder a
        // socket path can exceed the limit of a socket address.
        zvtest::ProcessAppData();
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
        TaskExecuter::destroy();
        // The probes find the agent's IPC folder and their own folder
        // through the environment they inherit.
        ::setenv("zviagent_appdata", zv::directories::GetAppDataDirectory().c_str(), 1);
        ::setenv("ZV_PROBE_DIR", probes.str().c_str(), 1);
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& event : probes.Events()) {
                std::cerr << "probe " << event.pid << ": " << event.text << "\n";
            }
            if (::getenv("ZV_DUMP_LOG")) {
                for (const auto& line : zvtest::CapturedLog()) std::cerr << line.full << "\n";
            }
        }
        if (m_managerStarted) TaskExecuter::instance()->GetWorkerProcessManager().Stop(10000);
        if (m_server) {
            AgentRpcService::instance()->Impl().SetRpcServer(nullptr);
            m_server->Stop();
            m_server.reset();
        }
        if (m_started) TaskExecuter::instance()->Stop(5000);
        TaskExecuter::destroy();
        ::unsetenv("ZV_PROBE_DIR");
        FreshLogCaptureTest::TearDown();
    }
    // Writes a manifest into the plug-ins folder.
    void Manifest(const std::string& name, const std::string& json) {
        zvtest::WriteFile(plugins.str(name), json);
        ::chmod(plugins.str(name).c_str(), 0644);
    }
    // Starts the agent state read from the executer keys and further
    // sections, the IPC server and the manager (which loads the manifests).
    WorkerProcessManager& Start(const std::string& keys = "",
                                const std::string& sections = kRegisterWait) {
        auto document = agenttest::Document(agenttest::Executer(keys) + "<locations><pluginsDir>" +
                                            plugins.str() + "</pluginsDir></locations>" + sections);
        TaskExecuter& te = *TaskExecuter::instance();
        te.ProcessConfigXml(document);
        te.Start();
        m_started = true;
        m_server = std::make_shared<LocalIpcServer>("ipc_mq_v1");
        m_server->Start(false);
        AgentRpcService::instance()->Impl().SetRpcServer(m_server);
        WorkerProcessManager& manager = te.GetWorkerProcessManager();
        manager.Start();
        m_managerStarted = true;
        return manager;
    }
    WorkerProcessManager& Manager() { return TaskExecuter::instance()->GetWorkerProcessManager(); }
    WorkerProcessController_ptr_t Controller(const std::string& id) {
        return Manager().GetWpcByName(id);
    }

    zvtest::TempFolder plugins{"zv-plugins"};
    ProbeFolder probes;

private:
    std::shared_ptr<LocalIpcServer> m_server;
    bool m_started = false;
    bool m_managerStarted = false;
};

}  // namespace probetest
