// The server's registration task: the registration answer, install files
// (their names, verification, the self-upgrade hand-over) and refusals of
// senders other than the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/connections/RegisterTaskHandler.h"
#include "Agent.Service.Lib/ipc/LocalIpcServer.h"
#include "Agent.Service.Lib/upgrade/AgentUpgradeWork.h"
#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/message/DeviceId.h"
#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "AsyncRpcCommon/tasks/SendTaskData.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "CertMgtX509/VerifyInstallPackage.h"
#include "core/security/ossl.h"
#include "install_signer.h"
#include "plugin_fake.h"
#include "router_test_support.h"

namespace {

using namespace routingtest;
using ywAsyncRpcCommon::CPropertyMap;
using ywAsyncRpcCommon::TaskManager;
namespace fs = boost::filesystem;

const std::string kPackage = "#!/bin/sh\necho upgraded\n";

// --- The verifier on its own.

class VerifyInstallPackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        zvtest::WriteFile(folder.str("agent.rpm"), kPackage);
        signer.WriteCertificate(folder.str(kInstallSignerFileName));
    }
    InstallPackageVerdict_t Verify(const std::string& sha256, const std::string& signature,
                                   bool authenticated, std::string path = "") {
        InstallPackageChecks_t checks;
        checks.sha256 = sha256;
        checks.signature = signature;
        checks.authenticatedChannel = authenticated;
        checks.signerCertificatePath = folder.str(kInstallSignerFileName);
        if (path.empty()) path = folder.str("agent.rpm");
        return VerifyInstallPackage(path, checks, provider);
    }

    zvtest::TempFolder folder;
    installtest::Signer signer;
    zv::crypt::ossl::Provider provider;
};

TEST_F(VerifyInstallPackageTest,
       EveryCheckPresentMustPassAndADigestAloneNeedsAnAuthenticatedChannel) {
    const std::string digest = installtest::Sha256Hex(kPackage);
    const std::string signature = signer.Sign(kPackage);
    const std::string otherSignature = installtest::Signer().Sign(kPackage);
    struct Case {
        const char* what;
        std::string sha256;
        std::string signature;
        bool authenticated;
        bool verified;
    };
    const Case cases[] = {
        {"digest match", digest, "", true, true},
        {"digest match in upper case", boost::algorithm::to_upper_copy(digest), "", true, true},
        {"digest mismatch", installtest::Sha256Hex("other"), "", true, false},
        {"digest not hex", std::string(64, 'z'), "", true, false},
        {"good signature", "", signature, false, true},
        {"good signature and digest", digest, signature, false, true},
        {"good signature, wrong digest", installtest::Sha256Hex("x"), signature, true, false},
        {"bad signature with good digest", digest, otherSignature, true, false},
        {"signature not Base64", "", "***", true, false},
        {"neither", "", "", true, false},
        {"matching digest alone over plain HTTP", digest, "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto verdict = Verify(c.sha256, c.signature, c.authenticated);
        EXPECT_EQ(verdict.verified, c.verified) << verdict.reason;
        EXPECT_FALSE(verdict.reason.empty());
        // The digest of the bytes verified, whichever check decided.
        EXPECT_EQ(verdict.sha256, c.verified ? digest : std::string());
    }
}

TEST_F(VerifyInstallPackageTest, ASignerCertificateOthersCouldWriteIsNotTrusted) {
    const std::string signature = signer.Sign(kPackage);
    for (const mode_t mode : {0664, 0646, 0644}) {
        SCOPED_TRACE(mode);
        ::chmod(folder.str(kInstallSignerFileName).c_str(), mode);
        const auto verdict = Verify("", signature, true);
        EXPECT_EQ(verdict.verified, mode == 0644) << verdict.reason;
        if (mode != 0644) {
            EXPECT_NE(verdict.reason.find("untrusted owner ["), std::string::npos);
        }
    }
    fs::remove(folder.str(kInstallSignerFileName));
    EXPECT_FALSE(Verify("", signature, true).verified);
}

TEST(AgentInstallSignerPath, IsTheSignerBesideTheAgentProgramWhichPlugInsInherit) {
    ::setenv("zviagent_path", "/opt/zorvik/agent dir/zviagent", 1);
    EXPECT_EQ(AgentInstallSignerPath(), "/opt/zorvik/agent dir/zviagent-signer.pem");
    // Without the agent's program there is no signer: never the caller's own
    // folder.
    ::unsetenv("zviagent_path");
    EXPECT_EQ(AgentInstallSignerPath(), "");
}

TEST_F(VerifyInstallPackageTest, APackageThatIsNotARegularFileIsRefusedWithoutWaiting) {
    const std::string digest = installtest::Sha256Hex(kPackage);
    const std::string signature = signer.Sign(kPackage);
    const struct {
        const char* what;
        std::function<int(const std::string&)> make;
    } cases[] = {
        {"a pipe nobody writes", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
        {"a link to the signed package",
         [this](const std::string& p) {
             return ::symlink(folder.str("agent.rpm").c_str(), p.c_str());
         }},
        {"a folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0700); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.str("package");
        fs::remove_all(path);
        ASSERT_EQ(c.make(path), 0);
        auto verdict =
            std::async(std::launch::async, [&] { return Verify(digest, signature, true, path); });
        const bool answered =
            verdict.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!answered) {
            // A reader stuck in opening the pipe goes on once a writer came.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        const InstallPackageVerdict_t result = verdict.get();
        EXPECT_TRUE(answered);
        EXPECT_FALSE(result.verified);
        EXPECT_EQ(result.reason, "package is not a regular file");
        EXPECT_EQ(result.sha256, "");
    }
}

// --- The handler behind the agent's task managers.

class FakeRegisterAgent : public IRegisterTaskAgent {
public:
    CPropertyMap GetAgentProvisionInfo() override { return provisionInfo; }
    utf_string DeviceID() override { return kAgentId; }
    bool IsHttpServer() override { return httpServer; }
    bool IsHttpsServer() override { return https; }
    bool SupportsInstall() override { return supportsInstall; }
    bool IsAutoUpgrade() override { return autoUpgrade; }
    fs::path GetStagingDirectory() override { return staging.path() / "staging"; }
    TaskManager* GetAsyncTaskManager() override { return asyncTaskManager; }
    TaskManager* GetSyncTaskManager() override { return syncTaskManager; }
    bool IsAmsSuffixDeviceId(const utf_string& deviceId) override {
        const utf_string suffix = ywAsyncRpcCommon::GetDeviceIDSuffix(deviceId);
        return zv::string::iequal(suffix, ywAsyncRpcCommon::kAmsDeviceSuffix) ||
               zv::string::iequal(suffix, ywAsyncRpcCommon::kAmsFilesDeviceSuffix);
    }
    utf_string GetInstallSignerPath() override { return staging.str(kInstallSignerFileName); }
    const zv::crypt::ossl::Provider& GetProvider() override { return provider; }
    void CreatePostRegistrationWork() override { ++postRegistrations; }
    void SubmitWork(const ywCore::threadwork_ptr_t& work) override {
        std::lock_guard<std::mutex> lock(m_lock);
        works.push_back(work);
    }
    std::vector<ywCore::threadwork_ptr_t> Works() {
        std::lock_guard<std::mutex> lock(m_lock);
        return works;
    }

    CPropertyMap provisionInfo{{"deviceID", kAgentId}, {"ip", "192.0.2.7"}, {"is_active", "x"}};
    bool httpServer = false;
    bool https = true;
    bool supportsInstall = true;
    bool autoUpgrade = true;
    TaskManager* asyncTaskManager = nullptr;
    TaskManager* syncTaskManager = nullptr;
    zvtest::TempFolder staging;
    zv::crypt::ossl::Provider provider;
    std::atomic<int> postRegistrations{0};

private:
    std::mutex m_lock;
    std::vector<ywCore::threadwork_ptr_t> works;
};

FakeRegisterAgent* g_agent = nullptr;

ywAsyncRpcCommon::IReceivedTaskCallback_ptr_t MakeRegisterHandler(TaskManager* taskManager,
                                                                  const utf_string& deviceId,
                                                                  const utf_string& taskId) {
    return std::make_shared<RegisterTaskHandler>(*g_agent, taskManager, deviceId, taskId);
}

// One answer to the sender's task.
struct Answer {
    utf_string name;
    CPropertyMap content;
    bool completed = false;
};

// The sender's side of a registration task; records every answer.
class RecordingCallback : public ywAsyncRpcCommon::SimpleCallbackBase {
public:
    using SimpleCallbackBase::SimpleCallbackBase;

    bool OnReceived(ywAsyncRpcCommon::SendTaskData& /*data*/, const utf_string& /*deviceId*/,
                    const ywAsyncRpcCommon::SessionResult_t& result, bool taskCompleted) override {
        Answer answer;
        const auto data = result.GetEntry()->GetData();
        answer.name = data->GetName();
        ywAsyncRpcCommon::DataToPropertyMap(data, answer.content);
        answer.completed = taskCompleted;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_answers.push_back(answer);
        }
        m_changed.notify_all();
        return false;
    }
    bool WaitAnswer(Answer& answer, std::chrono::milliseconds deadline) {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_changed.wait_for(lock, deadline, [&] { return !m_answers.empty(); })) return false;
        answer = m_answers.front();
        return true;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Answer> m_answers;
};

class RegisterTaskTest : public RouterTest {
protected:
    void SetUp() override {
        RouterTest::SetUp();
        agent.asyncTaskManager = &pair.async;
        agent.syncTaskManager = &pair.sync;
        g_agent = &agent;
        pair.async.AddTaskHandler(AgentTaskHandlerNames::kRegisterTask, &MakeRegisterHandler);
        pair.sync.AddTaskHandler(AgentTaskHandlerNames::kRegisterTask, &MakeRegisterHandler);
        agentSigner.WriteCertificate(agent.GetInstallSignerPath());
        pair.StartPump();
    }
    void TearDown() override {
        ipc.reset();
        RouterTest::TearDown();
    }

    static ywAsyncRpcCommon::IDataExchange_ptr_t Data(const utf_string& name,
                                                      const CPropertyMap& properties,
                                                      const std::string& bytes = "") {
        auto data = std::make_shared<ywAsyncRpcCommon::CMemoryData>(name);
        for (const auto& entry : properties) data->GetProperties().Set(entry.first, entry.second);
        if (!bytes.empty()) {
            data->Write(0, reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
        }
        return data;
    }
    // Starts a task of the sender's task manager to the agent's
    // "ah_RegisterTask" with one data object.
    std::shared_ptr<RecordingCallback> Send(TaskManager& sender, const utf_string& agentId,
                                            const ywAsyncRpcCommon::IDataExchange_ptr_t& data) {
        auto callback = std::make_shared<RecordingCallback>(&sender, agentId,
                                                            AgentTaskHandlerNames::kRegisterTask);
        const auto task = sender.CreateSendTask(callback);
        taskId = task->GetData().GetTaskId();
        sender.Send(taskId, data, TaskManager::rtCreate);
        return callback;
    }
    Answer FromServer(const ywAsyncRpcCommon::IDataExchange_ptr_t& data) {
        Answer answer;
        EXPECT_TRUE(
            Send(pair.server, kAgentId, data)->WaitAnswer(answer, std::chrono::seconds(10)));
        return answer;
    }
    static std::string ErrorOf(const Answer& answer) {
        return answer.content.GetValue(ywAsyncRpcCommon::kTaskErrorCodeKey) + " " +
               answer.content.GetValue(ywAsyncRpcCommon::kTaskErrorKey);
    }
    std::vector<std::string> StagedFiles() {
        std::vector<std::string> names;
        const fs::path staging = agent.GetStagingDirectory();
        if (!fs::exists(staging)) return names;
        for (const auto& entry : fs::directory_iterator(staging)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
    // A plug-in process with its endpoint on a local IPC server over the
    // agent's synchronous processor.
    std::unique_ptr<plugintest::PluginFake> ConnectPlugin(const utf_string& deviceId) {
        if (!ipc) ipc = plugintest::StartIpcServer(pair.syncQP);
        ipc->AddEndpoint("ipc_mq_v1", deviceId);
        auto plugin = std::make_unique<plugintest::PluginFake>(deviceId, deviceId, kAgentId);
        plugin->processor.AddCache(kAgentId);
        return plugin;
    }
    // A task of the plug-in process's own task manager, polled until
    // answered.
    Answer FromPlugin(plugintest::PluginFake& plugin,
                      const ywAsyncRpcCommon::IDataExchange_ptr_t& data) {
        auto callback = Send(plugin.tasks, kAgentId, data);
        Answer answer;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!callback->WaitAnswer(answer, std::chrono::milliseconds(1)) &&
               std::chrono::steady_clock::now() < end) {
            plugin.Poll();
        }
        EXPECT_FALSE(answer.name.empty() && answer.content.empty()) << "no answer";
        return answer;
    }

    FakeRegisterAgent agent;
    installtest::Signer agentSigner;
    utf_string taskId;
    std::unique_ptr<LocalIpcServer> ipc;
};

TEST_F(RegisterTaskTest, TheRegistrationAnswerCarriesTheIdentityAndCompletesOnlyWhenAllWasSent) {
    struct Case {
        const char* name;
        const char* allSent;  // null: absent
        bool httpServer;
        bool supportsInstall;
        bool completed;
        const char* isActive;
    };
    const Case cases[] = {
        {"agentregister", "YES", false, true, true, "1"},
        {"AgentRegister", "no", false, false, false, "1"},
        {"AGENTREGISTER", nullptr, true, true, false, "0"},
    };
    int registrations = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.allSent ? c.allSent : "(absent)"));
        agent.httpServer = c.httpServer;
        agent.supportsInstall = c.supportsInstall;
        CPropertyMap properties;
        if (c.allSent) properties.Set("AllSent", c.allSent);
        const Answer answer = FromServer(Data(c.name, properties));
        EXPECT_EQ(answer.name, "AgentRegisterResult");
        EXPECT_EQ(answer.completed, c.completed);
        EXPECT_EQ(answer.content.GetValue("deviceID"), kAgentId);
        EXPECT_EQ(answer.content.GetValue("ip"), "192.0.2.7");
        EXPECT_EQ(answer.content.GetValue("is_active"), c.isActive);
        EXPECT_EQ(answer.content.GetValue("agent_type"), "0");
        EXPECT_EQ(answer.content.GetValue("ResultVersion"), "1.0");
        EXPECT_EQ(answer.content.GetValue("InstallSupport"), c.supportsInstall ? "1" : "0");
        EXPECT_EQ(agent.postRegistrations.load(), ++registrations);
    }
}

TEST_F(RegisterTaskTest, OtherDataAndFailedSessionsAreAnsweredWithErrors) {
    const Answer unknown = FromServer(Data("TaskProperties", {{"AllSent", "1"}}));
    EXPECT_TRUE(unknown.completed);
    EXPECT_EQ(ErrorOf(unknown), "6 Unknown file type [TaskProperties]");
    EXPECT_EQ(unknown.content.GetValue(ywAsyncRpcCommon::kTaskErrorContextKey),
              "RegisterTaskHandler::OnReceived()");

    // A receive session that failed on the agent's side.
    auto callback = std::make_shared<RecordingCallback>(&pair.server, kAgentId,
                                                        AgentTaskHandlerNames::kRegisterTask);
    const utf_string id = pair.server.CreateSendTask(callback)->GetData().GetTaskId();
    RegisterTaskHandler handler(agent, &pair.async, kServerId, id);
    ywAsyncRpcCommon::ReceivedTaskData task(&pair.async, kServerId,
                                            AgentTaskHandlerNames::kRegisterTask);
    const auto entry =
        std::make_shared<ywAsyncRpcCommon::SessionEntry_t>(Data("AgentInstall", {}), "");
    EXPECT_TRUE(handler.OnReceived(
        task, kServerId,
        ywAsyncRpcCommon::SessionResult_t(entry, ywAsyncRpcCommon::kSessionError, 1453, "lost")));
    Answer corrupted;
    ASSERT_TRUE(callback->WaitAnswer(corrupted, std::chrono::seconds(10)));
    EXPECT_TRUE(corrupted.completed);
    EXPECT_EQ(ErrorOf(corrupted), "1453 File was corrupted");
    EXPECT_TRUE(StagedFiles().empty());
    EXPECT_EQ(agent.postRegistrations.load(), 0);
}

TEST_F(RegisterTaskTest, AVerifiedInstallFileIsSavedUnderItsLastNameAndHandedToTheUpgrade) {
    struct Case {
        const char* filename;  // null: absent
        std::string saved;
    };
    const Case cases[] = {{nullptr, kServerId}, {"../../x.rpm", "x.rpm"}};
    std::size_t works = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filename ? c.filename : "(absent)");
        CPropertyMap properties{{"AllSent", "1"}, {"signature", agentSigner.Sign(kPackage)}};
        if (c.filename) properties.Set("filename", c.filename);
        const Answer answer = FromServer(Data("AgentInstall", properties, kPackage));
        EXPECT_EQ(answer.name, "AgentRegisterResult");
        EXPECT_TRUE(answer.completed);
        EXPECT_TRUE(answer.content.empty());
        const fs::path saved = agent.GetStagingDirectory() / c.saved;
        EXPECT_EQ(zvtest::ReadFile(saved.string()), kPackage);
        ASSERT_EQ(agent.Works().size(), ++works);
        const auto work = std::dynamic_pointer_cast<AgentUpgradeWork>(agent.Works().back());
        ASSERT_NE(work, nullptr);
        EXPECT_EQ(work->GetName(), "AgentUpgradeWork");
        EXPECT_EQ(work->GetInstaller().file->GetFileName(), saved.string());
        EXPECT_FALSE(work->GetInstaller().file->IsDeleteOnClose());
        EXPECT_EQ(work->GetInstaller().stagingDirectory, agent.GetStagingDirectory());
        // The digest of what was verified, for the work to check again.
        EXPECT_EQ(work->GetInstaller().sha256, installtest::Sha256Hex(kPackage));
        EXPECT_NE(work->GetTask(), nullptr);
        EXPECT_EQ(work->GetDeviceId(), kServerId);
        EXPECT_EQ(work->GetTaskId(), taskId);
        EXPECT_TRUE(zvtest::AnyLogContains("], install file [" + c.saved +
                                           "] digital signature was verified."));
    }
    EXPECT_FALSE(fs::exists(agent.staging.path() / "x.rpm"));
}

TEST_F(RegisterTaskTest, WithoutAutoUpgradeAVerifiedFileStaysAndNoUpgradeStarts) {
    agent.autoUpgrade = false;
    const Answer answer = FromServer(Data(
        "AgentInstall",
        {{"AllSent", "1"}, {"filename", "x.rpm"}, {"sha256", installtest::Sha256Hex(kPackage)}},
        kPackage));
    EXPECT_TRUE(answer.completed);
    EXPECT_EQ(ErrorOf(answer), "34 AutoUpgrade was disabled");
    EXPECT_EQ(StagedFiles(), std::vector<std::string>{"x.rpm"});
    EXPECT_TRUE(agent.Works().empty());
    EXPECT_TRUE(
        zvtest::AnyLogContains("file [x.rpm] - AutoUpgrade was disabled [by agent config file]"));
}

TEST_F(RegisterTaskTest, AnInstallFileThatCannotBeVerifiedIsRemovedAndRefused) {
    const Answer answer =
        FromServer(Data("AgentInstall", {{"AllSent", "1"}, {"filename", "x.rpm"}}, kPackage));
    EXPECT_TRUE(answer.completed);
    EXPECT_EQ(ErrorOf(answer), "13 install file [x.rpm] could not be verified");
    EXPECT_TRUE(StagedFiles().empty());
    EXPECT_TRUE(agent.Works().empty());
}

TEST_F(RegisterTaskTest, AFileNameWithAControlCharacterIsAFailedSave) {
    // The failure leaves the handler; the task manager answers it with its
    // own error.
    const Answer answer = FromServer(Data("AgentInstall",
                                          {{"AllSent", "1"},
                                           {"filename", std::string("a\x01") + "b.rpm"},
                                           {"signature", agentSigner.Sign(kPackage)}},
                                          kPackage));
    EXPECT_TRUE(answer.completed);
    EXPECT_EQ(answer.content.GetValue(ywAsyncRpcCommon::kTaskErrorCodeKey), "22");
    EXPECT_NE(answer.content.GetValue(ywAsyncRpcCommon::kTaskErrorKey)
                  .find("install file name [a?b.rpm] is not usable"),
              std::string::npos);
    EXPECT_NE(answer.content.GetValue(ywAsyncRpcCommon::kTaskErrorContextKey),
              RegisterTaskHandler::kErrorContext);
    EXPECT_TRUE(StagedFiles().empty());
    EXPECT_TRUE(agent.Works().empty());
}

TEST_F(RegisterTaskTest, APluginCanNeitherRegisterNorInstallTheAgent) {
    const utf_string pluginId = "0c1d2e3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5.YWWP";
    auto plugin = ConnectPlugin(pluginId);
    for (const char* name : {"AgentRegister", "AgentInstall"}) {
        SCOPED_TRACE(name);
        const Answer answer = FromPlugin(*plugin, Data(name,
                                                       {{"AllSent", "1"},
                                                        {"filename", "x.rpm"},
                                                        {"signature", agentSigner.Sign(kPackage)}},
                                                       kPackage));
        EXPECT_TRUE(answer.completed);
        const std::string text =
            std::string("request [") + name + "] is not allowed from device [" + pluginId + "]";
        EXPECT_EQ(ErrorOf(answer), "13 " + text);
        EXPECT_EQ(zvtest::LinesContaining(text).at(0).level, ywCore::logger::error);
    }
    EXPECT_EQ(agent.postRegistrations.load(), 0);
    EXPECT_TRUE(StagedFiles().empty());
    EXPECT_TRUE(agent.Works().empty());
}

TEST_F(RegisterTaskTest, InServerInitiatedModeADigestAloneCountsOnlyOverHttps) {
    // The server's exchanges reach the synchronous processor as a plug-in's
    // do; its device carries the server suffix.
    auto server = ConnectPlugin("5a1e0c3d-7e2f-4b6a-9c01-3f2e1d0c9b8b.ZUR");
    agent.httpServer = true;
    for (const bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        agent.https = https;
        const Answer answer =
            FromPlugin(*server, Data("AgentInstall",
                                     {{"AllSent", "1"},
                                      {"filename", "x.rpm"},
                                      {"sha256", installtest::Sha256Hex(kPackage)}},
                                     kPackage));
        EXPECT_TRUE(answer.completed);
        if (https) {
            EXPECT_EQ(answer.name, "AgentRegisterResult");
            EXPECT_EQ(agent.Works().size(), 1u);
        } else {
            EXPECT_EQ(ErrorOf(answer), "13 install file [x.rpm] could not be verified");
            EXPECT_TRUE(StagedFiles().empty());
        }
    }
}

}  // namespace
