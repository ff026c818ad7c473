// "AgentUpgrade": the updater starts only for the registered agent program
// and a verified installer file inside the registered staging folder, and
// not while an update service or a removal of the agent runs; the answer
// with the updater's outcome, the system-log events, the request errors that
// leave the handler, and what of the staging folder goes once the updater
// has its copy.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/interprocess/sync/named_semaphore.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Discovery.Plugin/AgentRemoval.h"
#include "CertMgtX509/VerifyInstallPackage.h"
#include "Provision.Client.Lib/base/AgentDistro.h"
#include "Provision.Client.Lib/base/Limits.h"
#include "Provision.Client.Lib/install/LinuxServiceManager.h"
#include "Provision.Client.Lib/install/UpdaterHelper.h"
#include "Provision.Client.Lib/tests/environment_scope.h"
#include "core/logging/EventLogger.h"
#include "core/text/JsonMembers.h"
#include "handler_test_support.h"
#include "install_signer.h"

namespace agentupgradetest {

using discoverytest::AgentRequestTest;
using ProvisionClientLib::UpdaterHelper;
namespace fs = boost::filesystem;

const std::string kInstallerBytes = "installer: the agent, version 2\n";

// What the system log was given.
struct Event {
    std::string source;
    int priority;
    std::string text;
    bool operator==(const Event& other) const {
        return source == other.source && priority == other.priority && text == other.text;
    }
};
std::mutex& EventLock() {
    static std::mutex lock;
    return lock;
}
std::string& OpenSource() {
    static std::string source;
    return source;
}
std::vector<Event>& Events() {
    static std::vector<Event> events;
    return events;
}
void OpenLog(const char* ident, int, int) {
    std::lock_guard<std::mutex> guard(EventLock());
    OpenSource() = ident;
}
void WriteLog(int priority, const char* text) {
    std::lock_guard<std::mutex> guard(EventLock());
    Events().push_back({OpenSource(), priority, text});
}
void CloseLog() {}

struct UpdaterStart {
    std::string agent;
    std::string installer;
    bool operator==(const UpdaterStart& other) const {
        return agent == other.agent && installer == other.installer;
    }
};

class AgentUpgradeTest : public AgentRequestTest {
protected:
    void SetUp() override {
        AgentRequestTest::SetUp();
        requestSender = "AgentService";
        root = fs::canonical(folder.path());
        fs::create_directories(root / "agent");
        fs::create_directories(root / "staging");
        fs::create_directories(root / "elsewhere");
        agent = (root / "agent" / "zviagent").string();
        zvtest::WriteFile(agent, "#!/bin/sh\nexit 0\n");
        ::chmod(agent.c_str(), 0755);
        signer.WriteCertificate((root / "agent" / kInstallSignerFileName).string());
        ::setenv("zviagent_path", agent.c_str(), 1);
        // The service-control script beside the agent program: the update
        // service runs while "update-runs" exists.
        zvtest::WriteFile((root / "agent" / "zviagentaid.sh").string(),
                          "#!/bin/sh\n[ \"$1 $2\" = 'status ruzazerez.update' ] && [ -f '" +
                              (root / "update-runs").string() + "' ] && exit 0\nexit 3\n");
        ::chmod((root / "agent" / "zviagentaid.sh").c_str(), 0755);
        ProvisionClientLib::LinuxServiceManager::destroy();
        // The package tool, first on the PATH, names a package file by what
        // it holds; it records the files it was asked about.
        fs::create_directories(root / "bin");
        zvtest::WriteFile((root / "bin" / "dpkg").string(), "#!/bin/sh\nexit 1\n");
        zvtest::WriteFile((root / "bin" / "dpkg-deb").string(),
                          "#!/bin/sh\necho \"$2\" >> '" + (root / "queried").string() +
                              "'\ncase \"$(/bin/cat \"$2\")\" in\n*'agent package'*) echo zviagent "
                              ";;\n*) echo zorvik-plugin ;;\nesac\n");
        ::chmod((root / "bin" / "dpkg").c_str(), 0755);
        ::chmod((root / "bin" / "dpkg-deb").c_str(), 0755);
        const char* path = std::getenv("PATH");
        m_path = std::make_unique<installtest::EnvironmentScope>(
            "PATH", (root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
        ProvisionClientLib::AgentDistro::SetInfo({{"pkg_distro", "ubuntu"}});
        staging = (root / "staging").string();
        installer =
            (root / "staging" / ("zviagent-" + std::to_string(::getpid()) + ".rpm")).string();
        zvtest::WriteFile(installer, kInstallerBytes);
        Register(agent, staging);

        UpdaterHelper::Hooks hooks;
        hooks.createAgentUpgradeService = [this](const utf_string& agentPath,
                                                 const utf_string& installerPath,
                                                 ywCore::event_handle_t, utf_string& commandLine) {
            if (whileStarting) whileStarting();
            starts.push_back({agentPath, installerPath});
            // What the updater would install, as it is when it starts.
            installedBytes.push_back(zvtest::ReadFile(installerPath));
            commandLine = "\"" + agentPath + "\" /logFile";
            // The updater's first step: it tells that it runs.
            if (confirms) {
                boost::interprocess::named_semaphore running(
                    boost::interprocess::open_only,
                    UpdaterHelper::GetRunningEventName(installerPath).c_str());
                running.post();
            }
            return creationCode;
        };
        UpdaterHelper::SetHooks(hooks);
        previousLog = ywCore::SetSystemLogBackend({&OpenLog, &WriteLog, &CloseLog});
    }
    void TearDown() override {
        ywCore::SetSystemLogBackend(previousLog);
        UpdaterHelper::ResetHooks();
        ::unsetenv("zviagent_path");
        ProvisionClientLib::LinuxServiceManager::destroy();
        ProvisionClientLib::AgentDistro::SetInfo({});
        m_path.reset();
        fs::remove(zvDiscovery::AgentRemovalRecord().Path());
        AgentRequestTest::TearDown();
    }

    // The request data as the agent's upgrade work writes it.
    static std::string Data(const std::string& agentPath, const std::string& installerPath,
                            const std::string& sha256, const std::string& signature = "") {
        zv::rjson data = zv::rjson::object();
        data.add("AgentPath", agentPath).add("InstallerFileName", installerPath);
        if (!sha256.empty()) data.add("sha256", sha256);
        if (!signature.empty()) data.add("signature", signature);
        return ywCore::JsonToString(data);
    }
    // The request as the agent sends it; an empty channel leaves the stamp
    // out.
    zv::agent::MessagePtr UpgradeRequest(const std::string& data,
                                         const std::string& channel) const {
        if (channel.empty()) return Request("AgentUpgrade", data);
        return Request("AgentUpgrade", data, {{"_origin_channel", channel}});
    }
    std::string Answer(const std::string& data, const std::string& channel) {
        EXPECT_TRUE(handler->HandleAgentUpgrade(UpgradeRequest(data, channel)));
        return TakeAnswer();
    }
    std::vector<Event> TakeEvents() {
        std::lock_guard<std::mutex> guard(EventLock());
        std::vector<Event> events;
        events.swap(Events());
        return events;
    }
    std::string Started(const std::string& copy) const {
        return "Agent Updater Service was created [\"" + agent +
               "\" /logFile] for the installer [" + copy + "].";
    }
    // The folders of installer copies in the staging folder.
    std::vector<std::string> CopyFolders() const {
        std::vector<std::string> folders;
        for (fs::directory_iterator entry(staging), end; entry != end; ++entry) {
            const std::string name = entry->path().filename().string();
            if (name.rfind(".agent-upgrade-", 0) == 0) folders.push_back(entry->path().string());
        }
        return folders;
    }
    // A refusal: code 13 with the text, the same text as an error event,
    // and no updater.
    void ExpectRefused(const std::string& answer, const std::string& text) {
        EXPECT_EQ(R"({"errorCode":13,"errorMessage":")" + text + R"("})", answer);
        EXPECT_EQ((std::vector<Event>{{"Zorvik Agent", LOG_ERR, text}}), TakeEvents());
        EXPECT_TRUE(starts.empty());
        starts.clear();
    }
    // The updater started once, for the registered agent and a private copy
    // of the staged installer under its own name, which alone stays in the
    // staging folder; both the answer and an information event say so.
    void ExpectStarted(const std::string& answer) {
        ASSERT_EQ(1u, starts.size());
        const std::string copy = starts[0].installer;
        const fs::path folder = fs::path(copy).parent_path();
        EXPECT_EQ(agent, starts[0].agent);
        EXPECT_EQ(fs::path(installer).filename(), fs::path(copy).filename());
        EXPECT_EQ((std::vector<std::string>{folder.string()}), CopyFolders());
        EXPECT_EQ(kInstallerBytes, installedBytes.at(0));
        std::string escaped;
        for (const char c : Started(copy))
            escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
        EXPECT_EQ(R"({"errorCode":0,"errorMessage":")" + escaped + R"("})", answer);
        EXPECT_EQ((std::vector<Event>{{"Zorvik Agent", LOG_INFO, Started(copy)}}), TakeEvents());
        // The updater has its copy: the staged original went. It is staged
        // again for the next request.
        EXPECT_FALSE(fs::exists(installer));
        zvtest::WriteFile(installer, kInstallerBytes);
        starts.clear();
        installedBytes.clear();
    }

    fs::path root;
    std::string agent, staging, installer;
    installtest::Signer signer;
    std::vector<UpdaterStart> starts;
    std::vector<std::string> installedBytes;
    // Runs as the updater's start begins.
    std::function<void()> whileStarting;
    // Whether the updater tells that it runs.
    bool confirms = true;
    DWORD creationCode = 0;
    ywCore::SystemLogBackend_t previousLog{};
    std::unique_ptr<installtest::EnvironmentScope> m_path;
};

TEST_F(AgentUpgradeTest, EveryCheckPresentMustPassAndADigestAloneNeedsAnAuthenticatedChannel) {
    const std::string digest = installtest::Sha256Hex(kInstallerBytes);
    const std::string signature = signer.Sign(kInstallerBytes);
    const std::string otherDigest = installtest::Sha256Hex(kInstallerBytes + "x");
    const std::string otherSignature = installtest::Signer().Sign(kInstallerBytes);
    struct Row {
        const char* what;
        const char* channel;
        std::string sha256;
        std::string signature;
        bool verified;
    };
    const Row rows[] = {
        {"digest, named by the agent", "agent", digest, "", true},
        {"digest from a server hub", "server", digest, "", true},
        {"digest over plain HTTP", "server-plain", digest, "", false},
        {"digest from a plug-in", "plugin", digest, "", false},
        {"digest without a channel", "", digest, "", false},
        {"signature over plain HTTP", "server-plain", "", signature, true},
        {"signature and digest from a plug-in", "plugin", digest, signature, true},
        {"wrong digest", "agent", otherDigest, "", false},
        {"signature of another signer", "agent", digest, otherSignature, false},
        {"signature that is no Base64", "server", digest, "!!", false},
        {"digest that is no digest", "agent", "sha256", "", false},
        {"neither", "agent", "", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string answer =
            Answer(Data(agent, installer, row.sha256, row.signature), row.channel);
        if (row.verified) {
            ExpectStarted(answer);
        } else {
            ExpectRefused(answer, "install file [" + installer + "] could not be verified");
        }
    }
}

TEST_F(AgentUpgradeTest, AnInstallerReplacedAfterTheAgentsCheckIsRefused) {
    const std::string digest = installtest::Sha256Hex(kInstallerBytes);
    zvtest::WriteFile(installer, "installer: something else\n");
    ExpectRefused(Answer(Data(agent, installer, digest), "agent"),
                  "install file [" + installer + "] could not be verified");
}

TEST_F(AgentUpgradeTest, OnlyTheRegisteredAgentAndAFileInTheStagingFolderAreTaken) {
    const std::string digest = installtest::Sha256Hex(kInstallerBytes);
    const std::string copy = (root / "elsewhere" / "zviagent").string();
    fs::copy_file(agent, copy);
    const std::string agentLink = (root / "elsewhere" / "agent-link").string();
    fs::create_symlink(agent, agentLink);
    const std::string outside = (root / "elsewhere" / "zviagent-outside.rpm").string();
    zvtest::WriteFile(outside, kInstallerBytes);
    const std::string stagedLink = staging + "/link.rpm";
    fs::create_symlink(installer, stagedLink);
    const std::string linkOut = staging + "/out.rpm";
    fs::create_symlink(outside, linkOut);
    fs::create_directories(staging + "/folder.rpm");
    const std::string stagingLink = (root / "staging-link").string();
    fs::create_symlink(staging, stagingLink);
    const std::string name = fs::path(installer).filename().string();

    const auto notAgent = [this](const std::string& path) {
        return "agent path [" + path + "] is not the agent program [" + agent + "]";
    };
    const auto notStaged = [this](const std::string& path) {
        return "installer [" + path + "] is not a file in the staging folder [" + staging + "]";
    };
    struct Row {
        const char* what;
        std::string agentPath;
        std::string installerPath;
        std::string refusal;  // empty: the updater starts
    };
    const Row rows[] = {
        {"another program", "/bin/sh", installer, notAgent("/bin/sh")},
        {"a copy of the agent", copy, installer, notAgent(copy)},
        {"no agent path", "", installer, notAgent("")},
        {"a link to the agent", agentLink, installer, ""},
        {"the installer through a linked staging folder", agent, stagingLink + "/" + name, ""},
        {"a link in the staging folder", agent, stagedLink, notStaged(stagedLink)},
        {"a link out of the staging folder", agent, linkOut, notStaged(linkOut)},
        {"a file outside", agent, outside, notStaged(outside)},
        {"a way out by ..", agent, staging + "/../elsewhere/zviagent-outside.rpm",
         notStaged(staging + "/../elsewhere/zviagent-outside.rpm")},
        {"a folder", agent, staging + "/folder.rpm", notStaged(staging + "/folder.rpm")},
        {"the staging folder itself", agent, staging, notStaged(staging)},
        {"a missing file", agent, staging + "/missing.rpm", notStaged(staging + "/missing.rpm")},
        {"no installer", agent, "", notStaged("")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string answer = Answer(Data(row.agentPath, row.installerPath, digest), "agent");
        if (row.refusal.empty()) {
            ExpectStarted(answer);
        } else {
            ExpectRefused(answer, row.refusal);
        }
    }
}

TEST_F(AgentUpgradeTest, AFailedUpdaterStartIsAnErrorWithTheCodesLow32BitsSigned) {
    creationCode = 0x180070005UL;
    const std::string answer =
        Answer(Data(agent, installer, installtest::Sha256Hex(kInstallerBytes)), "server");
    ASSERT_EQ(1u, starts.size());
    const std::string failed =
        "Failed to create Agent Updater Service, installer file [" + starts[0].installer + "].";
    EXPECT_EQ(R"({"errorCode":-2147024891,"errorMessage":")" + failed + R"("})", answer);
    EXPECT_EQ((std::vector<Event>{{"Zorvik Agent", LOG_ERR, failed}}), TakeEvents());
    // No updater has the copy.
    EXPECT_EQ(std::vector<std::string>{}, CopyFolders());
}

TEST_F(AgentUpgradeTest, AnUpdaterThatWasStartedButDidNotConfirmKeepsItsCopy) {
    // Late, or its confirmation missed as the plug-in stops: the updater may
    // well run and install the copy it was given.
    confirms = false;
    const std::uint64_t previousWait = ProvisionClientLib::kUpdaterConfirmWaitMs;
    ProvisionClientLib::kUpdaterConfirmWaitMs = 300;
    const std::string answer =
        Answer(Data(agent, installer, installtest::Sha256Hex(kInstallerBytes)), "server");
    ProvisionClientLib::kUpdaterConfirmWaitMs = previousWait;
    ASSERT_EQ(1u, starts.size());
    const std::string failed =
        "Failed to create Agent Updater Service, installer file [" + starts[0].installer + "].";
    EXPECT_EQ(R"({"errorCode":258,"errorMessage":")" + failed + R"("})", answer);
    EXPECT_EQ(kInstallerBytes, zvtest::ReadFile(starts[0].installer));
    EXPECT_FALSE(fs::exists(installer));
    TakeEvents();
    starts.clear();
    installedBytes.clear();
    zvtest::WriteFile(installer, kInstallerBytes);

    // The next upgrade's updater has its own copy; the earlier one goes.
    confirms = true;
    ExpectStarted(Answer(Data(agent, installer, installtest::Sha256Hex(kInstallerBytes)), "agent"));
}

TEST_F(AgentUpgradeTest, BytesPutUnderTheInstallersNameAfterItsCheckAreNotInstalled) {
    // Another file renamed over the staged name once the checks passed, as
    // a file of a later message would be stored.
    whileStarting = [this] {
        const std::string other = staging + "/other";
        zvtest::WriteFile(other, "installer: not vouched for\n");
        fs::rename(other, installer);
    };
    const std::string answer =
        Answer(Data(agent, installer, installtest::Sha256Hex(kInstallerBytes)), "agent");
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(kInstallerBytes, installedBytes.at(0));
    // The copy is private: a folder only this user may enter.
    struct stat folder {};
    ASSERT_EQ(0, ::stat(fs::path(starts[0].installer).parent_path().c_str(), &folder));
    EXPECT_EQ(0700u, folder.st_mode & 07777);
    EXPECT_NE(std::string::npos, answer.find(R"("errorCode":0)")) << answer;
}

TEST_F(AgentUpgradeTest, ASecondRequestForTheAgentsPackageIsNotStartedWhileOneIsInProgress) {
    const std::string digest = installtest::Sha256Hex(kInstallerBytes);
    std::mutex lock;
    std::condition_variable changed;
    bool starting = false;
    bool release = false;
    whileStarting = [&] {
        std::unique_lock<std::mutex> guard(lock);
        starting = true;
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(30), [&] { return release; });
    };
    const std::string firstId = "a0000000-0000-4000-8000-000000000001";
    std::thread first([&] {
        handler->HandleAgentUpgrade(
            Incoming("AgentUpgrade", firstId, Data(agent, installer, digest),
                     {{"SenderId", "AgentService"}, {"_origin_channel", "agent"}}));
    });
    const auto releaseFirst = [&] {
        {
            std::lock_guard<std::mutex> guard(lock);
            release = true;
        }
        changed.notify_all();
        if (first.joinable()) first.join();
    };
    // Also when an assertion ends the test early.
    const std::unique_ptr<void, std::function<void(void*)>> joined(&first,
                                                                   [&](void*) { releaseFirst(); });
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return starting; }));
    }
    // Answered at once, with the reason; a removal of the agent is not
    // started either, and no tool is asked.
    const std::string reason =
        "not started: another request for the agent's package is in progress (AgentUpgrade, "
        "message id [" +
        firstId + "]).";
    EXPECT_TRUE(
        handler->HandleAgentUpgrade(UpgradeRequest(Data(agent, installer, digest), "agent")));
    EXPECT_EQ(R"({"errorCode":1618,"errorMessage":"Agent upgrade )" + reason + R"("})",
              TakeAnswer());
    EXPECT_TRUE(handler->HandleAgentUninstall(Request("UninstallAgent", "")));
    const std::string uninstall = TakeAnswer();
    EXPECT_EQ(R"({"errorMessage":"Agent uninstall )" + reason +
                  R"(","product_code":"zviagent",)"
                  R"("status":"2",)",
              uninstall.substr(0, uninstall.find("\"version\"")));
    releaseFirst();
    EXPECT_EQ(1u, starts.size());
    zvtest::WriteFile(installer, kInstallerBytes);
    // Once it ended, the next one goes on.
    whileStarting = nullptr;
    handler->ClearSent();
    starts.clear();
    installedBytes.clear();
    TakeEvents();
    ExpectStarted(Answer(Data(agent, installer, digest), "agent"));
}

TEST_F(AgentUpgradeTest, MalformedDataAndResponsesStartNothingAndAnswerNothing) {
    const std::string digest = installtest::Sha256Hex(kInstallerBytes);
    struct Row {
        std::string data;
        const char* error;
    };
    const Row rows[] = {
        {"", "The document is empty."},
        {"[]", "Not an object"},
        {"upgrade", "Invalid value."},
        {R"({"InstallerFileName":5})",
         "JSON value is not a string.  Cannot convert it to a string."},
        {R"({"AgentPath":")" + agent + R"(","InstallerFileName":")" + installer +
             R"(","sha256":["x"]})",
         "JSON value is not a string.  Cannot convert it to a string."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.data);
        std::string error = "nothing thrown";
        try {
            handler->HandleAgentUpgrade(UpgradeRequest(row.data, "agent"));
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(row.error, error);
    }
    auto response = UpgradeRequest(Data(agent, installer, digest), "agent");
    response->GetAgentMessage().Set("ResponseTo", "0f0e0d0c-0b0a-4908-8706-050403020100");
    EXPECT_FALSE(handler->HandleAgentUpgrade(response));
    EXPECT_TRUE(handler->Sent().empty());
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_TRUE(starts.empty());
}

TEST_F(AgentUpgradeTest, ANewUpgradeIsNotStartedWhileTheUpdateServiceOrARemovalOfTheAgentRuns) {
    const std::string digest = installtest::Sha256Hex(kInstallerBytes);
    ExpectStarted(Answer(Data(agent, installer, digest), "agent"));
    const std::vector<std::string> firstCopy = CopyFolders();
    // This process stands in for a removal that runs.
    zvDiscovery::ProcessIdentity removal;
    ASSERT_TRUE(zvDiscovery::ReadProcessIdentity(::getpid(), removal));
    const struct {
        const char* name;
        bool updateRuns;
        bool removalRuns;
        std::string holder;
    } rows[] = {
        {"its update service runs", true, false, "update service [ruzazerez.update]"},
        {"a removal of the agent runs", false, true,
         "removal of the agent's package, process [" + std::to_string(::getpid()) + "]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.updateRuns) zvtest::WriteFile((root / "update-runs").string(), "");
        if (row.removalRuns) zvDiscovery::AgentRemovalRecord().Save(removal);
        const std::string text =
            "Agent upgrade not started: another request for the agent's package is in progress (" +
            row.holder + ").";
        EXPECT_EQ(R"({"errorCode":1618,"errorMessage":")" + text + R"("})",
                  Answer(Data(agent, installer, digest), "agent"));
        EXPECT_EQ((std::vector<Event>{{"Zorvik Agent", LOG_ERR, text}}), TakeEvents());
        EXPECT_TRUE(starts.empty());
        // The running update keeps its copy, and the staging folder stays.
        EXPECT_EQ(firstCopy, CopyFolders());
        EXPECT_EQ(kInstallerBytes, zvtest::ReadFile(installer));
        fs::remove(root / "update-runs");
        fs::remove(zvDiscovery::AgentRemovalRecord().Path());
    }
    // Once they have ended, the next upgrade starts and the earlier copy goes.
    ExpectStarted(Answer(Data(agent, installer, digest), "agent"));
}

TEST_F(AgentUpgradeTest, TheStagedInstallerAndThoseOfEarlierUpgradesGoOnceTheUpdaterHasItsCopy) {
    const std::string deb = "!<arch>\n";
    const std::string rpm = "\xed\xab\xee\xdb";
    const struct {
        const char* name;
        std::string content;
        mode_t mode;
        bool goes;
    } files[] = {
        {"zviagent-1.0.deb", deb + "agent package 1.0", 0644, true},
        {"a-server-given-name", rpm + "agent package 1.1", 0600, true},
        {"plugin.deb", deb + "plugin package", 0644, false},
        {"plugin.zip", "PK\x03\x04 agent package", 0644, false},
        {"writable-by-others.deb", deb + "agent package 0.9", 0666, false},
    };
    for (const auto& file : files) {
        zvtest::WriteFile(staging + "/" + file.name, file.content);
        ::chmod((staging + "/" + file.name).c_str(), file.mode);
    }
    // A link to an earlier installer elsewhere, and one in a folder below.
    const std::string elsewhere = (root / "elsewhere" / "zviagent-0.8.deb").string();
    zvtest::WriteFile(elsewhere, deb + "agent package 0.8");
    fs::create_symlink(elsewhere, staging + "/link.deb");
    fs::create_directories(staging + "/folder");
    zvtest::WriteFile(staging + "/folder/zviagent-0.7.deb", deb + "agent package 0.7");
    const auto expectKept = [&](bool upgraded) {
        for (const auto& file : files) {
            SCOPED_TRACE(file.name);
            EXPECT_EQ(!(upgraded && file.goes), fs::exists(staging + "/" + file.name));
        }
        EXPECT_TRUE(fs::is_symlink(staging + "/link.deb"));
        EXPECT_TRUE(fs::exists(elsewhere));
        EXPECT_TRUE(fs::exists(staging + "/folder/zviagent-0.7.deb"));
    };

    // A refused upgrade takes nothing away.
    ExpectRefused(Answer(Data(agent, installer, installtest::Sha256Hex("other bytes")), "agent"),
                  "install file [" + installer + "] could not be verified");
    EXPECT_TRUE(fs::exists(installer));
    expectKept(false);
    EXPECT_FALSE(fs::exists(root / "queried"));

    ExpectStarted(Answer(Data(agent, installer, installtest::Sha256Hex(kInstallerBytes)), "agent"));
    expectKept(true);
    // The tool read only the package files that the agent could have saved.
    std::vector<std::string> queried;
    std::istringstream lines(zvtest::ReadFile((root / "queried").string()));
    for (std::string line; std::getline(lines, line);) queried.push_back(line);
    std::sort(queried.begin(), queried.end());
    EXPECT_EQ((std::vector<std::string>{staging + "/a-server-given-name", staging + "/plugin.deb",
                                        staging + "/zviagent-1.0.deb"}),
              queried);
}

}  // namespace agentupgradetest
