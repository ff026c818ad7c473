// "CollectDiagnostics" in the process, over scripted plug-ins and a lowered
// wait: what the archive holds for each request filter, which files a
// plug-in's answer may bring in (and have deleted), the log folders with
// their links, the censored configuration copies, and how the wait for the
// plug-ins ends (answers, silence, shut-down, failing waits).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/handlers/AgentHandlerTable.h"
#include "Agent.Service.Lib/handlers/CollectDiagnosticsTaskHandler.h"
#include "Agent.Service.Lib/handlers/CollectPluginDiagnosticsTaskHandler.h"
#include "Agent.Service.Lib/routing/AgentMessageWork.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "app_data.h"
#include "core/host/directories.h"
#include "core/text/rjson.h"
#include "plugin_test_support.h"
#include "zip/ZipFile.h"

namespace {

namespace fs = boost::filesystem;
using plugintest::PluginFixture;
using ywAsyncRpcCommon::AgentMessage_t;
using ywAsyncRpcCommon::MessageOrigin_t;
using Names = std::set<std::string>;

// The output of a command, and its exit status.
std::string Shell(const std::string& command, int* status = nullptr) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = ::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
            out.append(buffer, n);
        }
        const int rc = ::pclose(pipe);
        if (status != nullptr) *status = rc;
    }
    return out;
}

// The entry names of an archive, by the unzip program.
Names Entries(const std::string& zip) {
    Names names;
    std::istringstream in(Shell("unzip -Z1 '" + zip + "' 2>/dev/null"));
    for (std::string line; std::getline(in, line);) names.insert(line);
    return names;
}

Names FilesIn(const std::string& dir) {
    Names names;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        names.insert(it->path().filename().string());
    }
    return names;
}

std::string Entry(const std::string& zip, const std::string& name) {
    return Shell("unzip -p '" + zip + "' '" + name + "'");
}

// A plug-in's answer to the diagnostics message.
AgentMessage_t Answer(const AgentMessage_t& message, const std::string& data) {
    AgentMessage_t answer;
    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(message, answer, true);
    answer.SetSenderId(message.GetRecipientId());
    answer.SetMessageData(data);
    answer.SetResponseStatus("ValidResponse");
    return answer;
}

void Post(const AgentMessage_t& message, const std::string& data) {
    TaskExecuter::instance()->GetResponseQueue().PostResponse(message.GetMessageId(),
                                                              Answer(message, data));
}

// The handler over the fixture's scripted plug-ins: the messages it sends
// are recorded and handed to a script instead of the router.
class Collector : public CollectDiagnosticsTaskHandler {
public:
    Collector(WorkerProcessManager& manager, DWORD budgetMs, ywCore::event_handle_t shutdown)
        : CollectDiagnosticsTaskHandler(budgetMs), m_manager(manager), m_shutdown(shutdown) {}

    std::vector<AgentMessage_t> sent;
    std::function<void(const AgentMessage_t&)> onSubmit;

protected:
    WorkerProcessManager& GetWorkerProcessManager() override { return m_manager; }
    void SubmitPluginMessage(AgentMessage_t& message) override {
        sent.push_back(message);
        if (onSubmit) onSubmit(message);
    }
    ywCore::event_handle_t GetShutdownEvent() override { return m_shutdown; }

private:
    WorkerProcessManager& m_manager;
    ywCore::event_handle_t m_shutdown;
};

// Holds every open of one file until a step has run on the hook's thread:
// the moment between the check of a plug-in's file and its use, when the
// plug-in, still running, may swap it. Needs the right to watch file
// accesses; without it the hook stays inactive.
class OpenHook {
public:
    OpenHook(const std::string& file, std::function<void()> step) : m_step(std::move(step)) {
        m_notify = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (m_notify < 0) return;
        if (::fanotify_mark(m_notify, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0 ||
            ::pipe2(m_stop, O_CLOEXEC) != 0) {
            ::close(m_notify);
            m_notify = -1;
            return;
        }
        m_thread = std::thread([this] { Listen(); });
    }
    ~OpenHook() {
        if (m_notify < 0) return;
        ::close(m_stop[1]);
        m_thread.join();
        ::close(m_stop[0]);
        ::close(m_notify);
    }
    OpenHook(const OpenHook&) = delete;
    OpenHook& operator=(const OpenHook&) = delete;

    bool Active() const { return m_notify >= 0; }

private:
    void Listen() {
        bool stepped = false;
        for (;;) {
            pollfd fds[2] = {{m_notify, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            alignas(fanotify_event_metadata) char buffer[4096];
            ssize_t length = ::read(m_notify, buffer, sizeof(buffer));
            for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
                 length > 0 && FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
                if (!stepped) {
                    stepped = true;
                    m_step();
                }
                const fanotify_response allow{event->fd, FAN_ALLOW};
                EXPECT_EQ(static_cast<ssize_t>(sizeof(allow)),
                          ::write(m_notify, &allow, sizeof(allow)));
                if (event->fd >= 0) ::close(event->fd);
            }
        }
    }

    std::function<void()> m_step;
    int m_notify = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

class Diagnostics : public PluginFixture {
protected:
    void SetUp() override {
        zvtest::ProcessAppData();
        PluginFixture::SetUp();
        appdata = zv::directories::GetAppDataDirectory();
        logs = zv::directories::GetAgentLogsDirectory();
        fs::create_directories(logs);
        fs::create_directories(plugins.str("diag"));
        zvtest::WriteFile(logs + "/agent.log", "agent log");
    }
    void TearDown() override {
        fs::remove(logs + "/agent.log");
        PluginFixture::TearDown();
    }

    // The plug-in "Diag" (asked for files) with its log folder.
    void AddDiag(const std::string& logsFolder, const std::string& flag = "YES") {
        Write("Diag.Agent.plugin",
              plugintest::ExeManifest("Diag", R"(,"path":"diag","diagnosticMessage":")" + flag +
                                                  R"(","logsFolder":")" + logsFolder + "\""));
    }

    struct Result {
        std::int32_t errorCode = 0;
        std::string errorMessage;
        std::string status;
        Names entries;
        std::string zip;  // copied out before the answer let go of it
    };
    Result Collect(Collector& handler, const std::string& data,
                   const std::string& source = "SRV.ZUR", const std::string& sender = "ZUR") {
        Load();
        AgentMessage_t request;
        request.SetMessageId("6a1f0000-0000-4000-8000-00000000d1a9");
        request.SetMessageType("CollectDiagnostics");
        request.SetSourceEndpointId(source);
        request.SetSenderId(sender);
        request.SetRecipientId("AgentService");
        request.SetMessageData(data);
        MessageOrigin_t from;
        from.kind = MessageOrigin_t::Kind::Server;
        request.SetOrigin(from);
        Result result;
        {
            AgentMessage_t response;
            EXPECT_TRUE(handler.GetResponseMessage(request, response, nullptr));
            const zv::rjson json = zv::rjson::parse(response.GetMessageData());
            result.errorCode = json.at("errorCode").to_int32();
            result.errorMessage = json.at("errorMessage").to_string();
            result.status = response.GetResponseStatus();
            EXPECT_LE(response.GetFiles().size(), 1u);
            if (!response.GetFiles().empty()) {
                const std::string file =
                    dynamic_cast<ywAsyncRpcCommon::CFileData&>(*response.GetFiles()[0])
                        .GetHolderFileName();
                result.zip = copies.str("diags" + std::to_string(++m_copies) + ".zip");
                fs::copy_file(file, result.zip);
                response = AgentMessage_t();
                // The data object owned the archive: it went with the answer.
                EXPECT_FALSE(fs::exists(file)) << file;
            }
        }
        if (!result.zip.empty()) result.entries = Entries(result.zip);
        return result;
    }

    std::string appdata;
    std::string logs;
    zvtest::TempFolder copies{"diag-copies"};
    ywCore::manualresetevent shutdown{false};

private:
    int m_copies = 0;
};

bool Has(const Names& names, const std::string& name) {
    return names.count(name) != 0;
}

TEST_F(Diagnostics, APluginsAnswerBringsItsOwnFilesAndOnlyThose) {
    zvtest::TempFolder diagLogs("diag-logs");
    zvtest::TempFolder outside("diag-outside");
    zvtest::WriteFile(diagLogs.str("p.log"), "plugin log");
    AddDiag(diagLogs.str());
    fs::create_directories(appdata + "/tmp/d");
    const std::string wanted = appdata + "/tmp/d/x.log";
    const std::string kept = appdata + "/tmp/d/kept.log";
    const std::string own = diagLogs.str("own.log");
    zvtest::WriteFile(wanted, "x");
    zvtest::WriteFile(kept, "k");
    zvtest::WriteFile(own, "o");
    zvtest::WriteFile(outside.str("secret"), "s");
    zvtest::WriteFile(outside.str("plain"), "p");
    const std::string link = appdata + "/tmp/d/out.lnk";
    ASSERT_EQ(0, ::symlink(outside.str("secret").c_str(), link.c_str()));
    const std::string dotted =
        appdata + "/tmp/d/../../../" + fs::path(outside.str()).filename().string() + "/secret";
    const std::string files =
        R"({"files":[{"path":")" + wanted + R"(","deleteWhenDone":true},)" + R"({"path":")" + kept +
        R"("},)" +  // no flag: skipped, left
        R"({"path":")" + own + R"(","deleteWhenDone":"yes"},)" +
        // A host file is named without the delete flag, so that a fault
        // here can never remove it; the test's own files carry the flag.
        R"({"path":"/etc/hostname","deleteWhenDone":false},)" + R"({"path":")" +
        outside.str("plain") + R"(","deleteWhenDone":true},)" + R"({"path":")" + link +
        R"(","deleteWhenDone":true},)" + R"({"path":")" + dotted + R"(","deleteWhenDone":1}]})";

    Collector handler(Manager(), 10000, shutdown.GetHandle());
    handler.onSubmit = [&](const AgentMessage_t& message) { Post(message, files); };
    const Result result = Collect(handler, "{}");
    EXPECT_EQ(0, result.errorCode) << result.errorMessage;
    EXPECT_EQ("ValidResponse", result.status);
    ASSERT_EQ(1u, handler.sent.size());
    const AgentMessage_t& sent = handler.sent[0];
    EXPECT_EQ("CollectPluginDiagnostics", sent.GetMessageType());
    EXPECT_EQ("Diag", sent.GetRecipientId());
    EXPECT_EQ("AgentService", sent.GetSenderId());
    EXPECT_EQ("{}", sent.GetMessageData());
    EXPECT_EQ("300", sent.GetTimeout());

    int status = -1;
    Shell("unzip -tq '" + result.zip + "' >/dev/null 2>&1", &status);
    EXPECT_EQ(0, status);
    EXPECT_TRUE(Has(result.entries, "agentPlugins/Diag/tmp/d/x.log"));
    EXPECT_EQ("x", Entry(result.zip, "agentPlugins/Diag/tmp/d/x.log"));
    // Outside the zip root: the file name alone.
    EXPECT_TRUE(Has(result.entries, "agentPlugins/Diag/own.log"));
    EXPECT_TRUE(Has(result.entries, "agentPlugins/Diag.Agent.plugin"));
    EXPECT_TRUE(Has(result.entries, "agent/agent.log"));
    EXPECT_TRUE(Has(result.entries, "Diag/p.log"));
    EXPECT_FALSE(fs::exists(wanted));
    EXPECT_FALSE(fs::exists(own));
    // Skipped: left where they are, nothing of them in the archive.
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists("/etc/hostname"));
    EXPECT_TRUE(fs::exists(outside.str("secret")));
    EXPECT_TRUE(fs::exists(outside.str("plain")));
    EXPECT_TRUE(fs::is_symlink(link));
    for (const auto& name : result.entries) {
        EXPECT_EQ(std::string::npos, name.find("kept.log")) << name;
        EXPECT_EQ(std::string::npos, name.find("hostname")) << name;
        EXPECT_EQ(std::string::npos, name.find("secret")) << name;
        EXPECT_EQ(std::string::npos, name.find("plain")) << name;
        EXPECT_EQ(std::string::npos, name.find("out.lnk")) << name;
    }
    for (const auto& path : {std::string("/etc/hostname"), outside.str("plain"), link, dotted}) {
        EXPECT_TRUE(zvtest::AnyLogContains("plugin [Diag], file [" + path +
                                           "] is outside the plugin's folders, skipped"))
            << path;
    }
    EXPECT_TRUE(zvtest::AnyLogContains("Key not found"));
    fs::remove(kept);
    fs::remove(link);
}

TEST_F(Diagnostics, LogFoldersSkipLinksAndFoldersThatReachBeyondThePlugin) {
    zvtest::TempFolder outside("diag-outside");
    zvtest::WriteFile(outside.str("secret"), "s");
    const std::string link = logs + "/planted.log";
    ASSERT_EQ(0, ::symlink(outside.str("secret").c_str(), link.c_str()));
    const std::string dirLink = logs + "/planted.dir";
    ASSERT_EQ(0, ::symlink(outside.str().c_str(), dirLink.c_str()));
    const struct {
        const char* id;
        const char* folder;
    } refused[] = {{"Root", "/"}, {"Unset", "%NOSUCHVAR%/x"}, {"Rel", "relative/logs"}};
    std::string ids = "\"AgentService\"";
    for (const auto& r : refused) {
        Write(std::string(r.id) + ".Agent.plugin",
              plugintest::ExeManifest(r.id, std::string(R"(,"logsFolder":")") + r.folder + "\""));
        ids += std::string(",\"") + r.id + "\"";
    }
    Collector handler(Manager(), 10000, shutdown.GetHandle());
    const Result result = Collect(handler, R"({"pluginId":[)" + ids + "]}");
    EXPECT_EQ(0, result.errorCode) << result.errorMessage;
    EXPECT_TRUE(handler.sent.empty());
    for (const auto& r : refused) {
        EXPECT_TRUE(zvtest::AnyLogContains("plugin [" + std::string(r.id) + "], log folder [" +
                                           r.folder + "] is not allowed, skipped"))
            << r.folder;
    }
    EXPECT_TRUE(Has(result.entries, "agent/agent.log"));
    for (const auto& name : result.entries) {
        EXPECT_TRUE(name.rfind("agent/", 0) == 0 || name.rfind("agentPlugins/", 0) == 0 ||
                    name.rfind("agentConfig/", 0) == 0 || name.rfind("ruzazerez.update/", 0) == 0)
            << name;
        EXPECT_EQ(std::string::npos, name.find("planted")) << name;
    }
    EXPECT_TRUE(zvtest::AnyLogContains("pluginId [agent], link skipped [" + link + "]"));
    EXPECT_TRUE(zvtest::AnyLogContains("pluginId [agent], link skipped [" + dirLink + "]"));
    fs::remove(link);
    fs::remove(dirLink);
}

TEST_F(Diagnostics, TheRequestFilterSelectsPluginsAndParts) {
    zvtest::TempFolder diagLogs("diag-logs");
    zvtest::WriteFile(diagLogs.str("p.log"), "plugin log");
    AddDiag(diagLogs.str());
    const struct {
        const char* data;
        bool asked;           // "Diag" is sent the diagnostics message
        bool parts;           // manifests and the agent's log folder
        const char* failure;  // errorMessage fragment; null: errorCode 0
        std::int32_t code;
    } cases[] = {
        {"{}", true, true, nullptr, 0},
        {"[1]", true, true, nullptr, 0},
        {R"({"other":1})", true, true, nullptr, 0},
        {R"({"pluginId":[]})", true, true, nullptr, 0},
        {R"({"pluginId":""})", false, false, nullptr, 0},
        {R"({"pluginId":null})", false, false, nullptr, 0},
        {R"({"pluginId":[null]})", false, false, nullptr, 0},
        {R"({"pluginId":"agentservice"})", false, true, nullptr, 0},
        {R"({"pluginId":["Discovery"]})", false, true, nullptr, 0},
        {R"({"pluginId":"diag"})", true, false, nullptr, 0},
        {R"({"pluginId":5})", false, false, "JSON value is not a string.", 9},
        {R"({"pluginId":["Diag",{}]})", false, false, "JSON value is not a string.", 9},
        {"", false, false, "The document is empty.", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        Collector handler(Manager(), 10000, shutdown.GetHandle());
        handler.onSubmit = [](const AgentMessage_t& message) { Post(message, "{}"); };
        const Result result = Collect(handler, c.data);
        EXPECT_EQ("ValidResponse", result.status);
        EXPECT_EQ(c.asked ? 1u : 0u, handler.sent.size());
        if (c.failure != nullptr) {
            EXPECT_EQ(c.code, result.errorCode);
            EXPECT_NE(std::string::npos, result.errorMessage.find(c.failure))
                << result.errorMessage;
            EXPECT_TRUE(result.zip.empty());
            continue;
        }
        EXPECT_EQ(0, result.errorCode) << result.errorMessage;
        EXPECT_EQ("", result.errorMessage);
        EXPECT_EQ(c.parts, Has(result.entries, "agentPlugins/Diag.Agent.plugin"));
        EXPECT_EQ(c.parts, Has(result.entries, "agent/agent.log"));
        // The plug-in's log folder goes with the plug-in, asked or not.
        const bool visited = c.asked || std::string(c.data) == R"({"pluginId":"diag"})";
        EXPECT_EQ(visited, Has(result.entries, "Diag/p.log"));
    }
}

TEST_F(Diagnostics, ASilentPluginEndsTheWaitWithTheBudgetAndItsLateAnswerIsOnlyLogged) {
    AddDiag("");
    Collector handler(Manager(), 300, shutdown.GetHandle());
    const auto started = std::chrono::steady_clock::now();
    const Result result = Collect(handler, "{}");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(290));
    EXPECT_EQ(0, result.errorCode) << result.errorMessage;
    EXPECT_TRUE(Has(result.entries, "agentPlugins/Diag.Agent.plugin"));
    EXPECT_TRUE(zvtest::AnyLogContains("timeout, no [1] plugin(s) responses"));
    ASSERT_EQ(1u, handler.sent.size());

    // Nobody waits for the answer any more: the agent's message work hands
    // it to the handler of its type, which logs it and answers nothing.
    const AgentMessage_t late = Answer(handler.sent[0], R"({"files":[]})");
    TaskExecuter::instance()->SetTaskHandlers(AgentHandlerTable());
    AgentMessageWork work(*TaskExecuter::instance(), late, true);
    work.execute();
    EXPECT_TRUE(zvtest::AnyLogContains("ResponseTo [" + handler.sent[0].GetMessageId() +
                                       "], MessageData [{\"files\":[]}], senderId [Diag]"));
    EXPECT_TRUE(zvtest::AnyLogContains("work was completed, response flag [0]"));
}

TEST_F(Diagnostics, AShutdownDuringTheWaitEndsTheCollectionWithoutAnArchive) {
    AddDiag("");
    Collector handler(Manager(), 60000, shutdown.GetHandle());
    handler.onSubmit = [this](const AgentMessage_t&) { shutdown.set(); };
    const auto started = std::chrono::steady_clock::now();
    const Result result = Collect(handler, "{}");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(6, result.errorCode);
    EXPECT_NE(std::string::npos, result.errorMessage.find("Shutdown initiated"));
    EXPECT_EQ("ValidResponse", result.status);
    EXPECT_TRUE(result.zip.empty());
}

TEST_F(Diagnostics, AWaitThatFailsOutrightPollsUntilTheAnswerOrTheBudget) {
    // No shutdown event to wait on: every wait fails at once.
    zvtest::TempFolder diagLogs("diag-logs");
    AddDiag(diagLogs.str());
    zvtest::WriteFile(diagLogs.str("late.log"), "late");
    const std::string files =
        R"({"files":[{"path":")" + diagLogs.str("late.log") + R"(","deleteWhenDone":false}]})";
    std::thread answering;
    {
        Collector handler(Manager(), 10000, nullptr);
        handler.onSubmit = [&](const AgentMessage_t& message) {
            answering = std::thread([message, files] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                Post(message, files);
            });
        };
        const Result result = Collect(handler, "{}");
        answering.join();
        EXPECT_EQ(0, result.errorCode) << result.errorMessage;
        EXPECT_TRUE(Has(result.entries, "agentPlugins/Diag/late.log"));
    }
    {
        zvtest::ClearLog();
        Collector handler(Manager(), 300, nullptr);
        const auto started = std::chrono::steady_clock::now();
        const Result result = Collect(handler, "{}");
        const auto spent = std::chrono::steady_clock::now() - started;
        EXPECT_GE(spent, std::chrono::milliseconds(290));
        EXPECT_LT(spent, std::chrono::seconds(30));
        EXPECT_EQ(0, result.errorCode) << result.errorMessage;
        EXPECT_TRUE(zvtest::AnyLogContains("timeout, no [1] plugin(s) responses"));
    }
}

TEST_F(Diagnostics, ARequestFromAPluginIsRefusedWhateverItsEndpointClaims) {
    AddDiag("");
    Collector handler(Manager(), 10000, shutdown.GetHandle());
    handler.onSubmit = [](const AgentMessage_t& message) { Post(message, "{}"); };
    Load();
    AgentMessage_t request;
    request.SetMessageId("6a1f0000-0000-4000-8000-00000000d1aa");
    request.SetMessageType("CollectDiagnostics");
    request.SetSourceEndpointId("SRV.ZUR");
    request.SetSenderId("ZUR");
    request.SetMessageData("{}");
    MessageOrigin_t origin;
    origin.kind = MessageOrigin_t::Kind::Plugin;
    origin.pluginId = "Diag";
    request.SetOrigin(origin);
    AgentMessage_t response;
    try {
        handler.GetResponseMessage(request, response, nullptr);
        ADD_FAILURE() << "not refused";
    } catch (const w32_exception& e) {
        EXPECT_EQ(22u, e.GetErrorCode());
        EXPECT_NE(std::string::npos,
                  std::string(e.what()).find(
                      "Source [SRV.ZUR] and Sender [Diag] are not allowed for this message."))
            << e.what();
    }
    EXPECT_TRUE(handler.sent.empty());

    // The agent's own endpoint and a plug-in's name, claimed by the server:
    // collected.
    const Result claimed = Collect(handler, "{}", TaskExecuter::instance()->DeviceID(), "Diag");
    EXPECT_EQ(0, claimed.errorCode) << claimed.errorMessage;
    EXPECT_TRUE(Has(claimed.entries, "agentPlugins/Diag.Agent.plugin"));
}

TEST_F(Diagnostics, ArchivedConfigurationFilesHaveTheirSecretsCensored) {
    const std::string file = copies.str("zviagent.cfg");
    const std::string text =
        "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version>"
        "<certificate><CertStore>cert</CertStore><SharedSecret>c2VjcmV0</SharedSecret>"
        "</certificate><httpproxy><user>u</user><password>cHc=</password></httpproxy>"
        "<PluginDataSec><JobEngine>am9i</JobEngine><Other><deep>ZGVlcA==</deep></Other>"
        "</PluginDataSec><executer><apiKey>k</apiKey><deviceID>dev</deviceID></executer>"
        "</configuration>\n";
    zvtest::WriteFile(file, text);
    const std::string broken = copies.str("broken.cfg");
    zvtest::WriteFile(broken, "<configuration><open>");
    const std::string zip = copies.str("config.zip");
    const auto tempBefore = FilesIn(appdata + "/tmp");
    {
        zvZip::ZipFile archive(zvZip::Append | zvZip::BestCompression);
        ASSERT_EQ(0u, archive.Open(zip));
        EXPECT_EQ(0u, diagnostics::ZipAppendConfig(archive, "agentConfig", file, "AgentService"));
        EXPECT_EQ(0u, diagnostics::ZipAppendConfig(archive, "agentConfig", broken, "Discovery"));
        EXPECT_EQ(2u, diagnostics::ZipAppendConfig(archive, "agentConfig", copies.str("none.cfg"),
                                                   "JobEngine"));
        ASSERT_EQ(0u, archive.Close());
    }
    EXPECT_EQ(Names({"agentConfig/zviagent.cfg"}), Entries(zip));
    const std::string archived = Entry(zip, "agentConfig/zviagent.cfg");
    for (const char* secret : {"c2VjcmV0", "cHc=", "am9i", "ZGVlcA==", ">k<"}) {
        EXPECT_EQ(std::string::npos, archived.find(secret)) << secret << "\n" << archived;
    }
    for (const char* shown :
         {"<SharedSecret>*censored*</SharedSecret>", "<password>*censored*</password>",
          "<JobEngine>*censored*</JobEngine>", "<deep>*censored*</deep>",
          "<apiKey>*censored*</apiKey>", "<deviceID>dev</deviceID>", "<user>u</user>",
          "<CertStore>cert</CertStore>"}) {
        EXPECT_NE(std::string::npos, archived.find(shown)) << shown << "\n" << archived;
    }
    EXPECT_EQ(text, zvtest::ReadFile(file));
    EXPECT_TRUE(
        zvtest::AnyLogContains("config file [" + broken + "] could not be read, not archived"));
    EXPECT_TRUE(zvtest::AnyLogContains("plugin [JobEngine], file [" + copies.str("none.cfg") +
                                       "] does not exist"));
    // The censored copies are gone.
    EXPECT_EQ(tempBefore, FilesIn(appdata + "/tmp"));
}

TEST_F(Diagnostics, AnswersWithoutUsableFilesAddNothing) {
    zvtest::TempFolder diagLogs("diag-logs");
    const struct {
        const char* status;
        const char* data;
        const char* log;     // logged by the routine; null: it throws
        const char* thrown;  // the failure's text
    } cases[] = {
        {"ErrorProcessingRequest", R"({"files":[]})",
         "plugin [Diag] response is not valid: ", nullptr},
        {"ValidResponse", "", "plugin [Diag] response contains invalid data: ", nullptr},
        {"ValidResponse", "{}", "plugin [Diag] response JSON is unknown: ", nullptr},
        {"ValidResponse", "[1]", "plugin [Diag] response JSON is unknown: ", nullptr},
        {"ValidResponse", R"({"files":null})",
         "plugin [Diag] response does not contain files data: ", nullptr},
        {"ValidResponse", R"({"files":{}})",
         "plugin [Diag] response does not contain files data: ", nullptr},
        {"ValidResponse", R"({"files":{"a":1}})", nullptr, "Not an array"},
        {"ValidResponse", "{", nullptr, "Missing a name for object member."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        zvtest::ClearLog();
        AgentMessage_t request;
        request.SetMessageId("6a1f0000-0000-4000-8000-00000000d1ab");
        request.SetRecipientId("Diag");
        AgentMessage_t answer = Answer(request, c.data);
        answer.SetResponseStatus(c.status);
        const std::string zip = copies.str("answers.zip");
        fs::remove(zip);
        zvZip::ZipFile archive(zvZip::Append | zvZip::BestCompression);
        ASSERT_EQ(0u, archive.Open(zip));
        std::string thrown;
        try {
            diagnostics::ProcessPluginResponse(archive, answer, "Diag", zip, appdata,
                                               {diagLogs.str()});
        } catch (const std::exception& e) {
            thrown = e.what();
        }
        if (c.log != nullptr) {
            EXPECT_EQ("", thrown);
            EXPECT_TRUE(zvtest::AnyLogContains(c.log));
        } else {
            EXPECT_NE(std::string::npos, thrown.find(c.thrown)) << thrown;
        }
        archive.Close();
        EXPECT_EQ("Empty zipfile.\n", Shell("unzip -Z1 '" + zip + "' 2>&1"));
    }
}

TEST_F(Diagnostics, TheDeleteFlagTakesBooleansNumbersAndTexts) {
    zvtest::TempFolder diagLogs("diag-logs");
    const struct {
        const char* flag;
        bool deleted;
    } cases[] = {
        {"true", true},  {"false", false},  {"2", true},    {"0", false},    {"\"YES\"", true},
        {"\"1\"", true}, {"\"no\"", false}, {"1.5", false}, {"null", false}, {"[]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        const std::string file = diagLogs.str("f.log");
        zvtest::WriteFile(file, "f");
        AgentMessage_t request;
        request.SetMessageId("6a1f0000-0000-4000-8000-00000000d1ac");
        request.SetRecipientId("Diag");
        const AgentMessage_t answer = Answer(
            request, R"({"files":[{"path":")" + file + R"(","deleteWhenDone":)" + c.flag + "}]}");
        const std::string zip = copies.str("flags.zip");
        fs::remove(zip);
        {
            zvZip::ZipFile archive(zvZip::Append | zvZip::BestCompression);
            ASSERT_EQ(0u, archive.Open(zip));
            diagnostics::ProcessPluginResponse(archive, answer, "Diag", zip, appdata,
                                               {diagLogs.str()});
            archive.Close();
        }
        EXPECT_EQ(Names({"agentPlugins/Diag/f.log"}), Entries(zip));
        EXPECT_EQ(!c.deleted, fs::exists(file));
    }
}

TEST_F(Diagnostics, AFileSwappedAfterItsCheckIsNeitherFollowedNorDeleted) {
    zvtest::TempFolder own("diag-own");
    zvtest::TempFolder outside("diag-outside");
    const std::string folder = own.str("d");
    const std::string file = own.str("d/x.log");
    const std::string target = outside.str("x.log");
    const struct {
        const char* what;
        std::function<void()> swap;
    } cases[] = {
        {"the file becomes a link",
         [&] {
             ASSERT_EQ(0, ::symlink(target.c_str(), own.str("d/x.tmp").c_str()));
             ASSERT_EQ(0, ::rename(own.str("d/x.tmp").c_str(), file.c_str()));
         }},
        {"its folder becomes a link",
         [&] {
             ASSERT_EQ(0, ::rename(folder.c_str(), own.str("d.moved").c_str()));
             ASSERT_EQ(0, ::symlink(outside.str().c_str(), folder.c_str()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(folder);
        zvtest::WriteFile(file, "x");
        zvtest::WriteFile(target, "s");
        AgentMessage_t request;
        request.SetMessageId("6a1f0000-0000-4000-8000-00000000d1ad");
        request.SetRecipientId("Diag");
        const AgentMessage_t answer =
            Answer(request, R"({"files":[{"path":")" + file + R"(","deleteWhenDone":true}]})");
        const std::string zip = copies.str("swapped.zip");
        fs::remove(zip);
        {
            OpenHook hook(file, c.swap);
            if (!hook.Active()) GTEST_SKIP() << "file accesses cannot be watched here";
            zvZip::ZipFile archive(zvZip::Append | zvZip::BestCompression);
            ASSERT_EQ(0u, archive.Open(zip));
            diagnostics::ProcessPluginResponse(archive, answer, "Diag", zip, appdata, {own.str()});
            archive.Close();
        }
        // The file checked, never what its name leads to now.
        EXPECT_EQ(Names({"agentPlugins/Diag/x.log"}), Entries(zip));
        EXPECT_EQ("x", Entry(zip, "agentPlugins/Diag/x.log"));
        EXPECT_TRUE(fs::exists(target));
        EXPECT_EQ("s", Shell("cat '" + target + "'"));
        for (const auto& left : {folder, own.str("d.moved")}) {
            if (fs::is_symlink(left)) {
                fs::remove(left);
            } else {
                fs::remove_all(left);
            }
        }
    }
}

TEST_F(Diagnostics, APluginNamingTheArchiveItselfNeitherGrowsNorDeletesIt) {
    AddDiag("");
    for (const char* flag : {"true", "false"}) {
        SCOPED_TRACE(flag);
        Collector handler(Manager(), 10000, shutdown.GetHandle());
        std::string archive;
        handler.onSubmit = [&](const AgentMessage_t& message) {
            // The archive being written, in the agent's temporary folder.
            for (const auto& name : FilesIn(appdata + "/tmp")) {
                if (name.rfind("Agent_Diags", 0) == 0) archive = appdata + "/tmp/" + name;
            }
            Post(message,
                 R"({"files":[{"path":")" + archive + R"(","deleteWhenDone":)" + flag + "}]}");
        };
        const Result result = Collect(handler, "{}");
        ASSERT_FALSE(archive.empty());
        EXPECT_EQ(0, result.errorCode) << result.errorMessage;
        EXPECT_TRUE(Has(result.entries, "agentPlugins/Diag.Agent.plugin"));
        for (const auto& name : result.entries) {
            EXPECT_EQ(std::string::npos, name.find("Agent_Diags")) << name;
        }
    }
}

TEST(PluginWaitableEvent, IsSetOnlyByItsAnswerAndNamesItsPlugin) {
    auto event = std::make_shared<PluginWaitableEvent>("id-1", "Diag");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(event->IsSignalled());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ("id-1", event->GetMessageId());
    AgentMessage_t answer;
    answer.SetMessageData("{}");
    EXPECT_EQ(ywAsyncRpcCommon::kResponseConsumed, event->Set(answer));
    EXPECT_TRUE(event->IsSignalled());
    EXPECT_EQ("{}", event->GetResponse().GetMessageData());
    EXPECT_EQ("Diag", PluginWaitableEvent::PluginIdOf(*event));
    ywAsyncRpcCommon::WaitableEvent plain("id-2", 0, nullptr);
    EXPECT_EQ("", PluginWaitableEvent::PluginIdOf(plain));
}

}  // namespace
