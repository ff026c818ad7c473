// The agent's side of the server's provisioning task: the answers to
// "identify", "provision_data" and "provision_cancel", the requests it
// rejects, and the outcome each handler hands the executer when it goes.
#include "Provision.Client.Lib/provisioning/ProvisionTaskHandler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <memory>
#include <string>
#include <vector>

#include "AsyncRpcCommon/config/ProxyInfo.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/tasks/ReceivedTaskData.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskManager.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "core/host/directories.h"
#include "core/security/credential.h"
#include "core/security/securestring.h"
#include "core/text/codecs.h"
#include "core/threading/CommandScheduler.h"
#include "provision_cert_fixtures.h"
#include "taskmanager_test_support.h"

namespace {

using namespace rpctest;
using ProvisionClientLib::ProvisionTaskExecuter;
using ProvisionClientLib::ProvisionTaskHandler;
using zvtest::AnyLogContains;
namespace fs = boost::filesystem;

constexpr const char* kHubId = "hub-1.YWPROV";
constexpr const char* kTaskId = "6c1e1d0e-0d5b-4b43-9b7e-2f6a3c0e9d11";
constexpr DWORD kAllBitsSet = 18446744073709551615UL;
constexpr const char* kDevice = "3f2c1a9e-8b7d-4c6e-9a5f-1e2d3c4b5a69";
const std::string kCaSubject = "Provisioning CA";
const std::string kAgentSubject = std::string("Provisioned Agent (") + kDevice + ")";

ProvisionTaskExecuter& Executer() {
    return *ProvisionTaskExecuter::instance();
}

// A request object as the hub sends it: the map under the name the hub uses.
IDataExchange_ptr_t Request(const CPropertyMap& map) {
    return MapData(map, "provision_task");
}

IDataExchange_ptr_t File(const utf_string& name, const std::string& bytes) {
    auto file = std::make_shared<CMemoryData>(name);
    file->GetBuffer().assign(bytes.begin(), bytes.end());
    return file;
}

// One answer of the handler as the hub receives it.
struct Answer {
    std::string name;
    bool completed = false;
    CPropertyMap content;
};

// What the executer was told when the handler went.
struct Reported {
    DWORD state = 0;
    ywAsyncRpcCommon::param_map_t results;
};

class ProvisionTaskHandlerTest : public RpcTest {
protected:
    void SetUp() override {
        RpcTest::SetUp();
        scheduler.Start();
        Executer().ResetProvision();
        NewHandler();
    }
    void TearDown() override {
        handler.reset();
        scheduler.Shutdown(5000);
        agentQP.Stop(1000);
        ProvisionTaskExecuter& executer = Executer();
        executer.SetCredential(nullptr);
        executer.SetRecreateCertificate(false);
        executer.SetActive(false);
        executer.SetHttpServer(false, executer.GetHttpServerPort());
        executer.SetConnectionUnverified(false);
        executer.SetAgentDistroInfo({});
        executer.SetProvisionId("");
        executer.SetProxyInfo(ywAsyncRpcCommon::ProxyInfo_t());
        executer.SetSharedSecret(ywCore::securestring());
        RpcTest::TearDown();
    }

    // A fresh handler with its received task, as the task manager makes one
    // for a task of the hub.
    void NewHandler() {
        handler = std::make_shared<ProvisionTaskHandler>(&agentTM, kHubId, kTaskId,
                                                         Executer().GetAttempt());
        task = std::make_unique<ywAsyncRpcCommon::ReceivedTaskData>(&agentTM, kHubId,
                                                                    "ah_ProvisionTask");
        task->SetTaskId(kTaskId);
    }
    // Hands the data to the handler as an arrived session (failed with the
    // code and text when code is not 0) and returns what it answered.
    std::vector<Answer> Deliver(const IDataExchange_ptr_t& data, std::int64_t code = 0,
                                const std::string& text = "") {
        const SessionResult_t result(std::make_shared<SessionEntry_t>(data, utf_string()),
                                     code == 0 ? kSessionReceived : kSessionError, code, text);
        EXPECT_TRUE(handler->OnReceived(*task, kHubId, result));
        std::vector<Answer> answers;
        for (const auto& queued : TakeQueued(agentQP, kHubId)) {
            EXPECT_EQ(queued->GetProperties().GetValue(kTaskIdProperty), kTaskId);
            answers.push_back({queued->GetName(),
                               queued->GetProperties().GetBool(kTaskCompletedProperty, false),
                               ContentOf(queued)});
        }
        return answers;
    }
    // The one answer to the data.
    Answer DeliverOne(const IDataExchange_ptr_t& data) {
        const auto answers = Deliver(data);
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? Answer() : answers.front();
    }
    // Ends the handler and returns what it told the executer.
    Reported End() {
        handler.reset();
        EXPECT_EQ(Executer().Wait(5000, ywCore::event_handle_t()), 0u);
        Reported outcome;
        outcome.state = Executer().GetProvisionState();
        Executer().GetProvisionResults(outcome.results);
        return outcome;
    }

    ywCore::CommandSchedulerDyn scheduler{"ProvTest", 1, 2, 16};
    ServerQueueProcessorImpl agentQP{"ProvQP", 1, 4, 1000};
    TestTaskManager agentTM{&agentQP, &scheduler};
    std::shared_ptr<ProvisionTaskHandler> handler;
    std::unique_ptr<ywAsyncRpcCommon::ReceivedTaskData> task;
};

TEST_F(ProvisionTaskHandlerTest, RejectedRequestsAnswerProvisionErrorAndLeaveTheCodeUnset) {
    auto corrupt = std::make_shared<CMemoryData>("provision_task");
    corrupt->GetBuffer() = {'<', 'x'};
    struct Case {
        const char* what;
        IDataExchange_ptr_t data;
        std::int64_t sessionCode;
        std::string message;
        DWORD code;
    };
    const Case cases[] = {
        // Task kinds compare with their letter case.
        {"kind in other case", Request({{"task", "Identify"}}), 0, "Invalid task [Identify]",
         kAllBitsSet},
        {"empty request", Request({}), 0, "Invalid task []", kAllBitsSet},
        {"unknown kind", Request({{"task", "provision"}}), 0, "Invalid task [provision]",
         kAllBitsSet},
        {"no property map", corrupt, 0, "Corrupt data file: Failed to deserialize XML data file",
         kAllBitsSet},
        {"failed session", Request({{"task", "identify"}}), 1460, "Result error [chunk lost]",
         1460},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Executer().ResetProvision();
        NewHandler();
        const auto answers = Deliver(c.data, c.sessionCode, "chunk lost");
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].name, "ProvisionError");
        EXPECT_TRUE(answers[0].completed);
        EXPECT_EQ(answers[0].content.GetValue(kTaskErrorKey), c.message);
        EXPECT_EQ(answers[0].content.GetValue(kTaskErrorCodeKey), std::to_string(c.code));
        EXPECT_NE(answers[0]
                      .content.GetValue(kTaskErrorContextKey)
                      .find("ProvisionTaskHandler::OnReceived("),
                  std::string::npos);

        const Reported outcome = End();
        EXPECT_EQ(outcome.state, kAllBitsSet);
        const std::string recorded = c.sessionCode != 0 ? "chunk lost" : c.message;
        EXPECT_EQ(outcome.results, (ywAsyncRpcCommon::param_map_t{{"message", recorded}}));
    }
}

TEST_F(ProvisionTaskHandlerTest, CancelTakesTheServersSignedCode) {
    struct Case {
        const char* code;  // nullptr: absent
        DWORD state;
    };
    const Case cases[] = {
        {"-5", 18446744073709551611UL}, {"+7", 7}, {"0", 0}, {"", kAllBitsSet},
        {nullptr, kAllBitsSet},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code ? c.code : "absent");
        Executer().ResetProvision();
        NewHandler();
        CPropertyMap request{{"task", "provision_cancel"}, {"message", "denied"}};
        if (c.code) request.Set("code", c.code);
        const Answer answer = DeliverOne(Request(request));
        EXPECT_EQ(answer.name, "ProvisionResult");
        EXPECT_TRUE(answer.completed);
        EXPECT_EQ(answer.content.GetMap(),
                  (ywAsyncRpcCommon::param_map_t{{"task", "provision_cancel"}}));

        const Reported outcome = End();
        EXPECT_EQ(outcome.state, c.state);
        EXPECT_EQ(outcome.results, request.GetMap());
    }
}

TEST_F(ProvisionTaskHandlerTest, ACancelCodeThatIsNoNumberLeavesTheHandlerAndTheCodeUnset) {
    EXPECT_ANY_THROW(handler->OnReceived(
        *task, kHubId, Received(Request({{"task", "provision_cancel"}, {"code", "five"}}))));
    EXPECT_TRUE(TakeQueued(agentQP, kHubId).empty());
    EXPECT_EQ(End().state, kAllBitsSet);
}

TEST_F(ProvisionTaskHandlerTest, IdentifyAnswersFromTheExecutersSettingsAndKeepsTheTaskOpen) {
    // Nothing set: no credential, target or distribution keys.
    Answer answer = DeliverOne(Request({{"task", "identify"}}));
    EXPECT_EQ(answer.name, "ProvisionResult");
    EXPECT_FALSE(answer.completed);
    const CPropertyMap& bare = answer.content;
    EXPECT_TRUE(bare.Has("COMPUTERNAME"));
    EXPECT_EQ(bare.GetValue("task"), "identify");
    EXPECT_FALSE(bare.Has("RecreateCert"));
    EXPECT_FALSE(bare.Has("cred_domain") || bare.Has("cred_username") || bare.Has("cred_password"));
    for (const char* key : {"target_hostname", "target_ipaddress", "target_port", "provision_id"}) {
        EXPECT_TRUE(bare.Has(key)) << key;
        EXPECT_EQ(bare.GetValue(key), "") << key;
    }
    EXPECT_EQ(bare.GetValue("is_active"), "0");
    EXPECT_EQ(bare.GetValue("agent_type"), "0");
    EXPECT_FALSE(bare.Has("pkg_distro"));

    ProvisionTaskExecuter& executer = Executer();
    executer.SetCredential(std::make_shared<ywCore::credential>("corp", "admin", "s3cret pw"));
    executer.SetRecreateCertificate(true);
    executer.SetActive(true);
    executer.SetProvisionId("prov-42");
    executer.GetTargetProvider().SetTargets(ProvisionClientLib::ConnectionInfo_t(
        "hub.example", "192.0.2.10", "8443", "wss", "1", "server-device"));
    // A distribution entry named like an identification key replaces it.
    executer.SetAgentDistroInfo(
        {{"pkg_distro", "debian"}, {"pkg_cpuarch", "x86_64"}, {"agent_type", "7"}});
    // The device ID is the executer's, which only a new client loop sets.
    executer.SetHttpServer(true, 17790);
    executer.CreateAsyncClient("agent-device-1", "only logged");
    executer.SetHttpServer(false, 17790);
    zvtest::ClearLog();
    answer = DeliverOne(Request({{"task", "identify"}}));
    const CPropertyMap& full = answer.content;
    EXPECT_EQ(full.GetValue("deviceID"), "agent-device-1");
    EXPECT_EQ(full.GetValue("RecreateCert"), "1");
    EXPECT_EQ(full.GetValue("cred_domain"), "corp");
    EXPECT_EQ(full.GetValue("cred_username"), "admin");
    EXPECT_EQ(full.GetValue("cred_password"), "s3cret pw");
    EXPECT_EQ(full.GetValue("target_hostname"), "hub.example");
    EXPECT_EQ(full.GetValue("target_ipaddress"), "192.0.2.10");
    EXPECT_EQ(full.GetValue("target_port"), "8443");
    EXPECT_EQ(full.GetValue("provision_id"), "prov-42");
    EXPECT_EQ(full.GetValue("is_active"), "1");
    EXPECT_EQ(full.GetValue("agent_type"), "7");
    EXPECT_EQ(full.GetValue("pkg_distro"), "debian");
    EXPECT_EQ(full.GetValue("pkg_cpuarch"), "x86_64");
    // The log shows the answer without the password.
    EXPECT_TRUE(AnyLogContains("sending provision data: "));
    EXPECT_TRUE(AnyLogContains("key=[cred_password], value=[*censored*]"));
    EXPECT_TRUE(AnyLogContains("key=[cred_username], value=[admin]"));
    EXPECT_FALSE(AnyLogContains("s3cret pw"));

    // In HTTP-server mode the agent is not the active side.
    executer.SetHttpServer(true, executer.GetHttpServerPort());
    EXPECT_EQ(DeliverOne(Request({{"task", "identify"}})).content.GetValue("is_active"), "0");

    // A handler that ends after "identify" reports the task as undecided.
    const Reported outcome = End();
    EXPECT_EQ(outcome.state, kAllBitsSet);
    EXPECT_TRUE(outcome.results.empty());
    EXPECT_TRUE(Executer().GetProvisionFiles().empty());
}

TEST_F(ProvisionTaskHandlerTest, AnUnverifiedServerGetsNoCredentials) {
    Executer().SetCredential(std::make_shared<ywCore::credential>("corp", "admin", "s3cret pw"));
    Executer().SetConnectionUnverified(true);
    const CPropertyMap answer = DeliverOne(Request({{"task", "identify"}})).content;
    EXPECT_EQ(answer.GetValue("task"), "identify");
    EXPECT_FALSE(answer.Has("cred_domain") || answer.Has("cred_username") ||
                 answer.Has("cred_password"));
    EXPECT_EQ(zvtest::LinesContaining("credentials withheld: provisioning server was not verified")
                  .size(),
              1u);

    Executer().SetConnectionUnverified(false);
    EXPECT_EQ(DeliverOne(Request({{"task", "identify"}})).content.GetValue("cred_password"),
              "s3cret pw");
}

TEST_F(ProvisionTaskHandlerTest, ProvisionDataOfAnAbortedTaskInstallsNothing) {
    const zvtest::TempFolder folder("zv-provtask");
    Executer().SetConfigName(folder.str("zviagent.cfg"));
    Executer().SetSharedSecret(ywCore::securestring("secret"));
    ywAsyncRpcCommon::ProxyInfo_t proxy;
    proxy.SetMode(ywAsyncRpcCommon::ProxyInfo_t::user_provided);
    proxy.setUri("http://proxy.example:3128");
    Executer().SetProxyInfo(proxy);
    struct Case {
        const char* what;
        bool canceled;
        bool stopped;
        const char* log;
    } const cases[] = {
        {"canceled task", true, false, "canceled flag [1], alive flag [1]"},
        {"stopped task manager", false, true, "canceled flag [0], alive flag [0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Executer().ResetProvision();
        NewHandler();
        EXPECT_TRUE(Deliver(File("Ca_Certificate", "ca")).empty());
        EXPECT_TRUE(Deliver(File("CERTIFICATE", "agent")).empty());
        if (c.canceled) task->SetCanceled();
        if (c.stopped) scheduler.Shutdown(5000);
        zvtest::ClearLog();
        const Answer answer = DeliverOne(Request({{"task", "provision_data"},
                                                  {"deviceID", "dev-7"},
                                                  {"password", "p w"},
                                                  {"Password_Hex", "702077"}}));
        EXPECT_EQ(answer.name, "ProvisionResult");
        EXPECT_TRUE(answer.completed);
        EXPECT_EQ(answer.content.GetMap(),
                  (ywAsyncRpcCommon::param_map_t{{"provision_code", "18446744073709551615"},
                                                 {"task", "provision_cancel"}}));
        EXPECT_TRUE(AnyLogContains(std::string("provisioning task was aborted, ") + c.log));
        EXPECT_TRUE(AnyLogContains("provision code [0xffffffffffffffff]"));
        EXPECT_EQ(rpctest::EntriesIn(folder.str()), 0u);

        // The request with the shared secret, without the certificate's
        // password and without the proxy.
        const Reported outcome = End();
        EXPECT_EQ(outcome.state, kAllBitsSet);
        EXPECT_EQ(outcome.results,
                  (ywAsyncRpcCommon::param_map_t{{"task", "provision_data"},
                                                 {"deviceID", "dev-7"},
                                                 {"shared_secret_encrypted", "c2VjcmV0"}}));
        std::vector<std::string> files;
        for (const auto& file : Executer().GetProvisionFiles()) files.push_back(file->GetName());
        EXPECT_EQ(files, (std::vector<std::string>{"Ca_Certificate", "CERTIFICATE"}));
    }
}

// Provisioning with certificates made at test time, into stores of this
// test process's own name under the program directory.
class ProvisionDataTest : public ProvisionTaskHandlerTest {
protected:
    void SetUp() override {
        ProvisionTaskHandlerTest::SetUp();
        auto* settings = ywCertMgmt::CertificateAgentConfig::instance();
        settings->SetCertStore(agentStore);
        settings->SetCertSubject("Configured Agent");
        Executer().SetConfigName(cfg);
    }
    void TearDown() override {
        boost::system::error_code ec;
        for (const auto& store : {caStore, agentStore}) fs::remove_all(StoreDir(store), ec);
        ProvisionTaskHandlerTest::TearDown();
    }
    static std::string StoreDir(const std::string& store) {
        return (fs::path(zv::directories::GetProgramDirectory()) / store).string();
    }
    CPropertyMap Messages() const {
        return {{"task", "provision_data"},
                {"deviceID", kDevice},
                {"ca_cert_subject", kCaSubject},
                {"ca_store", caStore},
                {"cert_subject", kAgentSubject},
                {"cert_store", agentStore},
                {"password", "p w"},
                {"password_hex", "702077"},
                {"is_active", "1"}};
    }
    std::string AgentPem() const { return StoreDir(agentStore) + "/" + kAgentSubject + ".pem"; }
    std::string CaPem() const { return StoreDir(caStore) + "/" + kCaSubject + ".pem"; }

    const std::string pid = std::to_string(::getpid());
    const std::string caStore = "zvtest-provtask-ca-" + pid;
    const std::string agentStore = "zvtest-provtask-agent-" + pid;
    zvtest::TempFolder folder{"zv-provtask"};
    const std::string cfg = folder.str("zviagent.cfg");
    certtest::PkeyPtr caKey = certtest::NewRsaKey();
    certtest::PkeyPtr agentKey = certtest::NewRsaKey();
    certtest::X509Ptr ca = provtest::MakeCa(kCaSubject, 0x02, caKey.get());
    certtest::X509Ptr agent =
        provtest::MakeLeaf(kAgentSubject, 0x04, agentKey.get(), ca.get(), caKey.get());
};

TEST_F(ProvisionDataTest, InstallsTheFilesWritesTheConfigurationAndAnswersTheCertificate) {
    Executer().SetSharedSecret(ywCore::securestring("secret"));
    ywAsyncRpcCommon::ProxyInfo_t proxy;
    proxy.SetMode(ywAsyncRpcCommon::ProxyInfo_t::user_provided);
    proxy.setUri("http://proxy.example:3128");
    proxy.SetCredential(std::make_shared<ywCore::credential>("", "proxy-user", "pp"));
    Executer().SetProxyInfo(proxy);

    // File names compare without regard to case; files are not answered.
    EXPECT_TRUE(Deliver(File("CERTIFICATE", provtest::Pkcs12Of(agent.get(), agentKey.get(), "p w")))
                    .empty());
    EXPECT_TRUE(Deliver(File("Ca_Certificate", provtest::DerText(ca.get()))).empty());
    const Answer answer = DeliverOne(Request(Messages()));
    EXPECT_EQ(answer.name, "ProvisionResult");
    EXPECT_TRUE(answer.completed);
    const auto der = certtest::DerOf(agent.get());
    EXPECT_EQ(answer.content.GetMap(),
              (ywAsyncRpcCommon::param_map_t{
                  {"provision_code", "0"},
                  {"task", "provision_complete"},
                  {"agent_cert_hex", ywCore::BytesToHexString(der.data(), der.size(), true, false)},
                  {"agent_cert_subject", kAgentSubject}}));
    EXPECT_TRUE(AnyLogContains("provision code [0x0]"));
    EXPECT_TRUE(fs::exists(AgentPem()));
    EXPECT_TRUE(fs::exists(CaPem()));
    // The configuration has the identity, the secret and the executer's proxy.
    ywAsyncRpcCommon::CMapXml document;
    utf_string error;
    ASSERT_TRUE(document.LoadXml(cfg, error)) << error;
    const auto value = [&](const std::string& path) {
        const auto* node = document.FindChild("configuration." + path);
        return node == nullptr ? std::string("<absent>") : node->data();
    };
    EXPECT_EQ(value("executer.deviceID"), kDevice);
    EXPECT_EQ(value("certificate.CertSubject"), kAgentSubject);
    EXPECT_EQ(value("certificate.SharedSecret"), "c2VjcmV0");
    EXPECT_EQ(value("httpproxy.accessType"), "3");
    EXPECT_EQ(value("httpproxy.uri"), "http://proxy.example:3128");
    EXPECT_EQ(value("httpproxy.username"), "proxy-user");
    EXPECT_EQ(value("httpproxy.password"), "cHA=");

    // The waiter gets the request and the secret, not the password or the
    // proxy.
    const Reported outcome = End();
    EXPECT_EQ(outcome.state, 0u);
    ywAsyncRpcCommon::param_map_t expected = Messages().GetMap();
    expected.erase("password");
    expected.erase("password_hex");
    expected["shared_secret_encrypted"] = "c2VjcmV0";
    EXPECT_EQ(outcome.results, expected);
}

TEST_F(ProvisionDataTest, AFailedInstallationAnswersItsCodeAndLeavesNothing) {
    struct Case {
        const char* what;
        std::vector<IDataExchange_ptr_t> files;
        DWORD code;
    };
    const Case cases[] = {
        {"no files", {}, 2},
        {"no agent certificate", {File("ca_certificate", provtest::DerText(ca.get()))}, 2},
        {"a CA file that is no certificate",
         {File("ca_certificate", "not DER"), File("certificate", "x")},
         13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Executer().ResetProvision();
        NewHandler();
        for (const auto& file : c.files) EXPECT_TRUE(Deliver(file).empty());
        const Answer answer = DeliverOne(Request(Messages()));
        EXPECT_EQ(answer.content.GetMap(),
                  (ywAsyncRpcCommon::param_map_t{{"provision_code", std::to_string(c.code)},
                                                 {"task", "provision_cancel"}}));
        EXPECT_EQ(End().state, c.code);
        EXPECT_FALSE(fs::exists(cfg));
        EXPECT_FALSE(fs::exists(CaPem()));
        EXPECT_FALSE(fs::exists(AgentPem()));
    }
}

TEST_F(ProvisionDataTest, AnExceptionWhileProvisioningNeverReportsSuccess) {
    // The server's cancel set code 0 before; the provisioning that follows
    // throws (its received file is gone from the disk) and must not leave
    // that 0 as the outcome.
    DeliverOne(Request({{"task", "provision_cancel"}, {"code", "0"}}));
    const std::string path = folder.str("received-certificate");
    auto received = std::make_shared<ywAsyncRpcCommon::CFileData>(
        path, ywAsyncRpcCommon::CFileData::CreateNew | ywAsyncRpcCommon::CFileData::KeepName, 0, 0);
    received->SetName("certificate");
    received->Write(0, reinterpret_cast<const BYTE*>("agent"), 5);
    EXPECT_TRUE(Deliver(received).empty());
    received->ReleaseHandle();
    fs::remove(path);

    EXPECT_ANY_THROW(handler->OnReceived(*task, kHubId, Received(Request(Messages()))));
    EXPECT_EQ(End().state, kAllBitsSet);
}

// The handler behind the provisioning task manager, the hub's tasks
// carried through ProcessSyncCall.
class ProvisionTaskRoundTripTest : public RpcTest {
protected:
    void SetUp() override {
        RpcTest::SetUp();
        scheduler.Start();
        Executer().ResetProvision();
    }
    void TearDown() override {
        scheduler.Shutdown(5000);
        hubQP.Stop(1000);
        agentQP.Stop(1000);
        RpcTest::TearDown();
    }
    template <class Condition>
    bool ExchangeUntil(Condition condition) {
        for (int i = 0; i < 20 && !condition(); ++i) {
            SyncExchange(hubQP, agentQP, nullptr, kHubId);
        }
        return condition();
    }

    ClientQueueProcessorImpl hubQP{"HubQP"};
    TestTaskManager hub{&hubQP};
    ywCore::CommandSchedulerDyn scheduler{"ProvTest", 1, 2, 16};
    ServerQueueProcessorImpl agentQP{"ProvQP", 1, 4, 1000};
    ProvisionClientLib::ProvisionTaskManager provisioning{&agentQP, &scheduler,
                                                          Executer().GetAttempt()};
};

TEST_F(ProvisionTaskRoundTripTest, OneHandlerServesTheTaskAndReportsOnceTheTaskIsGone) {
    const auto callback = std::make_shared<KeepingCallback>(&hub, kServerId, "ah_ProvisionTask");
    const auto sendTask = hub.CreateSendTask(callback);
    const utf_string taskId = sendTask->GetData().GetTaskId();
    hub.Send(taskId, Request({{"task", "identify"}}), TaskManager::rtCreate);
    hub.Send(taskId, Request({{"task", "provision_cancel"}, {"code", "-5"}}),
             TaskManager::rtCreate);
    ASSERT_TRUE(ExchangeUntil([&] { return sendTask->GetData().IsTaskCompleted(); }));

    SessionResults_t results;
    ASSERT_EQ(sendTask->GetData().GetReceivedResults(results, true), 2u);
    std::vector<std::string> tasks;
    for (const auto& result : results) {
        EXPECT_EQ(result.GetEntry()->GetData()->GetName(), "ProvisionResult");
        tasks.push_back(ContentOf(result.GetEntry()->GetData()).GetValue("task"));
    }
    EXPECT_EQ(tasks, (std::vector<std::string>{"identify", "provision_cancel"}));
    EXPECT_EQ(zvtest::LinesContaining("handler was created: deviceID [" + std::string(kHubId) +
                                      "], TaskID [" + taskId + "]")
                  .size(),
              1u);

    // The outcome leaves with the handler, when the agent drops the task.
    ASSERT_TRUE(ExchangeUntil([&] { return !provisioning.GetReceivedTask(taskId); }));
    EXPECT_EQ(Executer().Wait(5000, ywCore::event_handle_t()), 0u);
    EXPECT_EQ(Executer().GetProvisionState(), 18446744073709551611UL);
}

}  // namespace
