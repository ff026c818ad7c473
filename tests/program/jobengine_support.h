#pragma once
// The job engine program under the real agent on the loopback hub: the
// program installed as the agent's preloaded plug-in "JobEngine" with its
// own configuration file (a short results period), a plug-in folder "Test"
// declaring the job types the tests run (shell scripts), the agent prepared
// with its secure-string key, and the hub's side of the job messages: its
// requests to the engine, the engine's results it receives, and its
// acknowledgements. Also what the tests read from outside: the engine's
// database, its process, and the processes left in the folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "agent_hub_support.h"
#include "jobengine_jobs.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace programtest {

inline constexpr char kJobEngineId[] = "JobEngine";
inline constexpr char kJobEngineFileName[] = "Zorvik.Agent.JobEngine.Plugin";
// The name of the engine's database key among the agent's secure values.
inline constexpr char kJobEngineKeyName[] = "EbtCoqxjr_8d1521g89k7m";

// The engine's configuration file as installed, its results passes every
// second, and without FIPS mode as the agent's (the test machine has no
// FIPS module).
inline std::string JobEngineConfig() {
    std::string config = zvtest::ReadFile(ZV_JOBENGINE_CONFIG);
    const auto replace = [&config](const std::string& from, const std::string& to) {
        const auto at = config.find(from);
        if (at == std::string::npos) return false;
        config.replace(at, from.size(), to);
        return true;
    };
    if (!replace("<result_mgr_interval_secs>30</result_mgr_interval_secs>",
                 "<result_mgr_interval_secs>1</result_mgr_interval_secs>") ||
        !replace("<executer>", "<executer><FipsMode>false</FipsMode>")) {
        return std::string();
    }
    return config;
}

// The engine program installed into the agent's plug-ins folder by the
// installer of "make run" (manifest "JobEngine", preloaded, 0644; program
// 0755), with its configuration file written first (the installer keeps
// one in place), and the test plug-in folder with its job-type file (0644)
// and scripts. False when the installer failed.
inline bool InstallJobEngine(const AgentFolder& folder) {
    const std::string dir = folder.Path(std::string("Plugins/") + kJobEngineId);
    boost::filesystem::create_directories(dir);
    const std::string config = dir + "/" + kJobEngineFileName + ".cfg";
    const std::string text = JobEngineConfig();
    if (text.empty()) return false;
    zvtest::WriteFile(config, text);
    ::chmod(config.c_str(), 0644);
    const std::string command = std::string("bash '") + ZV_INSTALL_JOBENGINE + "' '" +
                                ZV_JOBENGINE_PROGRAM + "' '" + folder.Path("Plugins") + "'";
    if (std::system(command.c_str()) != 0) return false;
    WriteJobTypesFolder(folder.Path("Plugins/Test"));
    return true;
}

// One "ProcessFinishedJobs" message the hub received: its MessageId, and
// of each finished job the schedule's id, the execution's id
// ("Result"."JobId"), its state and output.
struct FinishedResult {
    std::string scheduledJobId;
    std::string execId;
    std::string state;
    std::string output;
    std::string error;
};
struct FinishedMessage {
    std::size_t line = 0;  // the index of the hub's line
    std::string messageId;
    std::vector<FinishedResult> results;
};

// Polls the condition every 50 ms until it holds or the deadline passed:
// the conditions here read files and the process table.
template <class Condition>
bool PollUntil(Condition condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The text of the element of the agent's configuration at the path below
// "configuration"; "<none>" when it is missing.
inline std::string AgentSetting(const AgentFolder& folder, const std::string& path) {
    ywAsyncRpcCommon::CMapXml document;
    if (!ywAsyncRpcCommon::ProcessConfigBase::LoadConfigFile(folder.Program() + ".cfg", document)) {
        return "<no file>";
    }
    const auto* node = document.FindChild("configuration." + path);
    return node ? node->data() : "<none>";
}

// Whether the process exists and has not ended (a zombie has).
inline bool ProcessAlive(pid_t pid) {
    std::string stat;
    try {
        // Reading a process that ends meanwhile fails (ESRCH), which the
        // stream library may throw.
        stat = zvtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return false;
    }
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Whether the process is a job engine's guard of its job groups (a fork of
// the engine, named so).
inline bool IsJobGroupGuard(pid_t pid) {
    try {
        return zvtest::ReadFile("/proc/" + std::to_string(pid) + "/comm") == "jobgroup-guard\n";
    } catch (const std::exception&) {
        return false;
    }
}

// The processes whose working folder or program lies in the folder.
inline std::vector<pid_t> ProcessesIn(const std::string& dir) {
    std::vector<pid_t> found;
    const std::string prefix = boost::filesystem::canonical(dir).string() + "/";
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const char* link : {"/cwd", "/exe"}) {
            char target[4096];
            const ssize_t n = ::readlink(("/proc/" + name + link).c_str(), target, sizeof(target));
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind(prefix, 0) == 0) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
        }
    }
    return found;
}

// A read-only connection to a database file.
class SqliteReader {
public:
    explicit SqliteReader(const std::string& path) {
        sqlite3* db = nullptr;
        if (::sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            m_db.reset(db);
        } else {
            ::sqlite3_close(db);
        }
    }
    bool ok() const { return m_db != nullptr; }
    // The first column of every row of the query, as text; empty on any
    // error (`error` then holds it).
    std::vector<std::string> Column(const std::string& sql, std::string* error = nullptr) {
        std::vector<std::string> values;
        if (!m_db) {
            if (error) *error = "not open";
            return values;
        }
        ::sqlite3_busy_timeout(m_db.get(), 5000);
        sqlite3_stmt* raw = nullptr;
        if (::sqlite3_prepare_v2(m_db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
            if (error) *error = ::sqlite3_errmsg(m_db.get());
            return values;
        }
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, ::sqlite3_finalize);
        for (int rc = ::sqlite3_step(raw);; rc = ::sqlite3_step(raw)) {
            if (rc == SQLITE_ROW) {
                const unsigned char* text = ::sqlite3_column_text(raw, 0);
                values.push_back(text ? reinterpret_cast<const char*>(text) : "");
            } else {
                if (rc != SQLITE_DONE && error) *error = ::sqlite3_errmsg(m_db.get());
                if (rc != SQLITE_DONE) values.clear();
                break;
            }
        }
        return values;
    }

private:
    struct Close {
        void operator()(sqlite3* db) const { ::sqlite3_close(db); }
    };
    std::unique_ptr<sqlite3, Close> m_db;
};

// The agent with the engine installed on the hub, its secure-string key
// made; the restart delay of its plug-ins one second.
// The new job's id from an "AddJob" answer; empty when it was refused.
inline std::string AddedJobId(const zv::rjson& answer) {
    if (!answer.has("ResponseStatus") ||
        answer.at("ResponseStatus").to_string() != "ValidResponse") {
        return std::string();
    }
    const std::string data = answer.at("MessageData").to_string();
    if (data.size() < 2 || data.front() != '"' || data.back() != '"') return std::string();
    return data.substr(1, data.size() - 2);
}

struct JobEngineAgent {
    Certificates certificates;
    HubProcess hub{HubOptions(certificates, CaIdentity(certificates), "SRVA")};
    AgentFolder folder{""};
    std::unique_ptr<AgentRun> run;
    std::size_t at = 0;
    bool installed = false;

    JobEngineAgent() {
        Configure(folder, {{hub.Port(), "SRVA"}}, true, kAgentId,
                  "<plugin_restart_timer><firstRetryTime>1</firstRetryTime>"
                  "<multiplier>1</multiplier></plugin_restart_timer>");
        installed = InstallJobEngine(folder);
    }
    ~JobEngineAgent() {
        run.reset();
        // A job program outlives an engine killed under it.
        for (const pid_t pid : ProcessesIn(folder.Path(""))) ::kill(pid, SIGKILL);
    }

    // The agent's key for secure values; true when made.
    bool InitSecureString() {
        AgentRun init(folder, {"-initsecurestring"});
        return init.Wait(std::chrono::seconds(60)) && init.ExitCode() == 0;
    }
    // `variables` ("NAME=value") go into the agent's environment.
    void Start(const std::vector<std::string>& variables = {}) {
        run = std::make_unique<AgentRun>(folder, AgentArguments(), variables);
    }
    // Stops the agent with ENTER; true when it ended with 0.
    bool Stop() {
        if (!run) return false;
        run->Write("\n");
        const bool ended = run->Wait(std::chrono::seconds(30));
        const bool ok = ended && run->ExitCode() == 0;
        run.reset();
        return ok;
    }

    std::string EngineDir() const { return folder.Path(std::string("Plugins/") + kJobEngineId); }
    std::string EngineProgram() const { return EngineDir() + "/" + kJobEngineFileName; }
    std::string TestDir() const { return folder.Path("Plugins/Test"); }
    std::string Database() const { return EngineDir() + "/jobdb.sqlite"; }
    std::string Log() const {
        std::string text;
        for (const auto& name : FilesIn(folder.Path("appdata/Logs"))) {
            if (name.rfind(kJobEngineFileName, 0) == 0) {
                text += zvtest::ReadFile(folder.Path("appdata/Logs/" + name));
            }
        }
        return text;
    }
    std::size_t LogCount(const std::string& text) const { return LinesWith(Log(), text).size(); }
    // Waits until the engine's log holds the text `count` times.
    bool WaitLog(const std::string& text, std::size_t count = 1,
                 std::chrono::milliseconds wait = std::chrono::seconds(30)) const {
        return PollUntil([&] { return LogCount(text) >= count; }, wait);
    }
    // The running engine processes (their program is the installed one).
    std::vector<pid_t> EnginePids() const {
        std::vector<pid_t> pids;
        const std::string program = boost::filesystem::canonical(EngineProgram()).string();
        boost::system::error_code ec;
        for (boost::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            char target[4096];
            const ssize_t n =
                ::readlink(("/proc/" + name + "/exe").c_str(), target, sizeof(target));
            if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != program) continue;
            // The engine's guard of its job groups runs the same program.
            if (IsJobGroupGuard(static_cast<pid_t>(std::stol(name)))) continue;
            pids.push_back(static_cast<pid_t>(std::stol(name)));
        }
        return pids;
    }
    // The one engine process, 0 when there is none (or more than one) at
    // the deadline.
    pid_t WaitEnginePid(std::chrono::milliseconds wait = std::chrono::seconds(30)) const {
        pid_t pid = 0;
        PollUntil(
            [&] {
                const auto pids = EnginePids();
                pid = pids.size() == 1 ? pids.front() : 0;
                return pid != 0;
            },
            wait);
        return pid;
    }

    // A request from the server's "HubTester" to the engine; the answer's
    // properties (an empty object when none came).
    zv::rjson Ask(const std::string& type, const std::string& data,
                  std::string* messageId = nullptr) {
        return AskAgent(hub, type, data, at, "SenderId=HubTester", messageId,
                        std::chrono::seconds(30), kAgentId, kJobEngineId);
    }
    // The server's answer to one of the engine's "ProcessFinishedJobs"
    // messages; false when the hub refused the command.
    bool Acknowledge(const std::string& messageId, const std::string& data = "true") {
        return !PostAgentMessage(
                    hub, "ProcessFinishedJobs", data, at,
                    "SenderId=HubTester ResponseStatus=ValidResponse ResponseTo=" + messageId,
                    std::chrono::seconds(5), kAgentId, kJobEngineId)
                    .empty();
    }

    // The "ProcessFinishedJobs" messages the hub received from line `from`
    // on, in order.
    std::vector<FinishedMessage> Finished(std::size_t from = 0) const {
        std::vector<FinishedMessage> found;
        const auto& lines = hub.Lines();
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].rfind("task-message ", 0) != 0) continue;
            const zv::rjson message = zv::rjson::parse(lines[i].substr(lines[i].find('{')));
            if (!message.has("MessageType") ||
                message.at("MessageType").to_string() != "ProcessFinishedJobs") {
                continue;
            }
            FinishedMessage finished;
            finished.line = i;
            finished.messageId = message.at("MessageId").to_string();
            const zv::rjson data = zv::rjson::parse(message.at("MessageData").to_string());
            const auto jobs =
                data.at("FinishedJobs").to_vector([](const zv::rjson& entry) { return entry; });
            for (const auto& entry : jobs) {
                const zv::rjson job = entry.at("FinishedJob");
                const zv::rjson result = job.at("Result");
                finished.results.push_back(
                    {job.at("ScheduledJobId").to_string(), result.at("JobId").to_string(),
                     result.at("State").to_string(), result.at("Output").to_string(),
                     result.at("Error").to_string()});
            }
            found.push_back(std::move(finished));
        }
        return found;
    }
    // Reads the hub's lines until the condition holds on them.
    bool WaitHub(const std::function<bool()>& condition,
                 std::chrono::milliseconds wait = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            hub.Drain(std::chrono::milliseconds(100));
        }
        return true;
    }
    // The first column of the query on the engine's database.
    std::vector<std::string> Query(const std::string& sql, std::string* error = nullptr) const {
        SqliteReader db(Database());
        return db.Column(sql, error);
    }

    std::string Diagnostics() const {
        return "engine log:\n" + Log() + "\nhub:\n" + TaskLines(hub);
    }
};

// Starts the agent, which starts the engine; returns once the engine's
// scheduler runs, with the engine's pid.
inline void StartToScheduler(JobEngineAgent& agent, pid_t& engine) {
    ASSERT_NE(0, agent.hub.Port());
    ASSERT_TRUE(agent.installed);
    ASSERT_TRUE(agent.InitSecureString());
    agent.Start();
    ASSERT_TRUE(agent.WaitLog("Starting job engine scheduler", 1, std::chrono::seconds(60)))
        << agent.Diagnostics();
    engine = agent.WaitEnginePid();
    ASSERT_NE(0, engine) << agent.Diagnostics();
}

}  // namespace programtest
