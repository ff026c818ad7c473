#pragma once
// The provisioning executer against a server in the same process: each
// "hub device" is a client queue processor that polls the provisioning
// queue processor through ProcessSyncCall under its own device ID, as a
// server-side connection does, and whose task manager plays the server's
// "dgsh_ProvisionTask" handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AsyncRpcCommon/exchange/ExchangeBuffer.h"
#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/tasks/ReceivedTaskData.h"
#include "AsyncRpcCommon/tasks/TaskHandlers.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskManager.h"
#include "Provision.Client.Lib/provisioning/RequestProvisionWork.h"
#include "Provision.Client.Lib/tls/TlsProvider.h"
#include "exchange_steps.h"
#include "log_capture.h"
#include "wait_until.h"

namespace provtest {

using namespace std::chrono_literals;
using ProvisionClientLib::ProvisionQueueProcessor;
using ProvisionClientLib::ProvisionTaskExecuter;

// How the server's handler answers a provisioning request: with one result
// of each name (the last completes the task), or never.
struct HubBehaviour {
    std::mutex lock;
    std::vector<std::string> answers{"ProvisionResult"};
    bool keep = false;
    std::vector<std::string> requests;  // "agent@" + hub device ID + ":" + data name
};
inline HubBehaviour& Hub() {
    static HubBehaviour behaviour;
    return behaviour;
}

class ProvisionHandler : public ywAsyncRpcCommon::TaskHandlerBase {
public:
    using TaskHandlerBase::TaskHandlerBase;
    static ywAsyncRpcCommon::IReceivedTaskCallback_ptr_t Make(
        ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
        const utf_string& taskId) {
        return std::make_shared<ProvisionHandler>(taskManager, deviceId, taskId);
    }
    bool OnReceived(ywAsyncRpcCommon::ReceivedTaskData&, const utf_string& deviceId,
                    const ywAsyncRpcCommon::SessionResult_t& result) override {
        std::vector<std::string> answers;
        {
            std::lock_guard<std::mutex> guard(Hub().lock);
            Hub().requests.push_back(deviceId + ":" + result.GetEntry()->GetData()->GetName());
            if (Hub().keep) return true;
            answers = Hub().answers;
        }
        for (std::size_t i = 0; i < answers.size(); ++i) {
            m_taskManager->SendTaskResultProperties(
                deviceId, m_taskId, ywAsyncRpcCommon::CPropertyMap{{"answer", answers[i]}},
                i + 1 == answers.size(), answers[i], ywAsyncRpcCommon::CPropertyMap());
        }
        return true;
    }
};

class HubTasks : public ywAsyncRpcCommon::TaskManager {
public:
    explicit HubTasks(ywAsyncRpcCommon::QueueProcessor* processor)
        : TaskManager(processor, nullptr) {
        HubTasks::RegisterTaskHandlers();
    }
    ~HubTasks() override { DetachEvents(); }
    void RegisterTaskHandlers() override {
        RegisterDefaultHandlers();
        AddTaskHandler(ProvisionClientLib::RequestProvisionCallback::kTargetHandler,
                       &ProvisionHandler::Make);
    }
};

// One exchange through ProcessSyncCall: the provisioning queue processor
// knows the hub as deviceId, the hub the agent as AgentAt(deviceId).
inline utf_string AgentAt(const utf_string& deviceId) {
    return "agent@" + deviceId;
}

inline void SyncExchange(ywAsyncRpcCommon::QueueProcessor& hub, const utf_string& deviceId) {
    ywAsyncRpcCommon::QueueManifest_t request;
    ywAsyncRpcCommon::byte_vector_t bytes;
    rpctest::ClientRequestTo(hub, AgentAt(deviceId), request, bytes);
    ywAsyncRpcCommon::ExchangeBuffer_t reply;
    ywAsyncRpcCommon::ServerExchangeData_t call(deviceId, request.ToXml(), &reply.Get());
    if (!bytes.empty()) call.GetInputData().Write(0, bytes);
    ProvisionQueueProcessor::instance()->ProcessSyncCall(call, nullptr);
    ywAsyncRpcCommon::ClientExchangeData_t answer;
    answer.SetCommand(reply.Get().command, static_cast<std::size_t>(reply.Get().commandSize));
    answer.SetData(reply.Get().data, static_cast<std::size_t>(reply.Get().dataSize));
    ywAsyncRpcCommon::SessionResults_t received;
    hub.ProcessClientOutput(AgentAt(deviceId), answer, received);
    hub.OnReceiveComplete(AgentAt(deviceId), received);
}

// A server connection under one device ID, exchanging every few
// milliseconds on its own thread while pumping.
class HubDevice {
public:
    explicit HubDevice(std::string deviceId)
        : m_deviceId(std::move(deviceId)), m_tasks(&m_processor) {}
    ~HubDevice() {
        StopPumping();
        m_processor.Stop(1000);
    }
    // One exchange: the device is connected from then on.
    void Connect() { SyncExchange(m_processor, m_deviceId); }
    void StartPumping() {
        m_stop = false;
        m_thread = std::thread([this] {
            std::unique_lock<std::mutex> guard(m_lock);
            while (!m_stop) {
                guard.unlock();
                SyncExchange(m_processor, m_deviceId);
                guard.lock();
                m_wake.wait_for(guard, 5ms, [this] { return m_stop; });
            }
        });
    }
    void StopPumping() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    const std::string& DeviceId() const { return m_deviceId; }
    ywAsyncRpcCommon::TaskManager& Tasks() { return m_tasks; }

private:
    std::string m_deviceId;
    ywAsyncRpcCommon::ClientQueueProcessorImpl m_processor{"HubQP"};
    HubTasks m_tasks;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = true;
    std::thread m_thread;
};

// Stops and destroys the executer, if any, then the queue processor its
// Start made: a processor left behind keeps its connected clients and its
// threads into whatever runs next in the process.
inline void EndProvisioning() {
    if (ProvisionTaskExecuter::exists()) {
        ProvisionTaskExecuter::instance()->StopAsyncClient();
        ProvisionTaskExecuter::instance()->Stop(1000);
        ProvisionTaskExecuter::destroy();
    }
    ProvisionQueueProcessor::destroy();
    // The TLS settings and provider a test changed go too.
    ProvisionClientLib::TlsProvider::ResetForTests();
}

// A fresh executer and queue processor per test, the executer's OpenSSL set
// up without FIPS (the test machine has no FIPS module), left stopped and
// destroyed with the processor.
class ExecuterTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        // Earlier tests of other kinds may have left either behind.
        EndProvisioning();
        {
            std::lock_guard<std::mutex> guard(Hub().lock);
            Hub().answers = {"ProvisionResult"};
            Hub().keep = false;
            Hub().requests.clear();
        }
        Executer().GetProvider().fips = false;
    }
    void TearDown() override {
        devices.clear();
        EndProvisioning();
        FreshLogCaptureTest::TearDown();
    }
    static ProvisionTaskExecuter& Executer() { return *ProvisionTaskExecuter::instance(); }
    HubDevice& AddDevice(const std::string& deviceId) {
        devices.push_back(std::make_unique<HubDevice>(deviceId));
        return *devices.back();
    }
    static std::vector<std::string> HubRequests() {
        std::lock_guard<std::mutex> guard(Hub().lock);
        return Hub().requests;
    }

    std::vector<std::unique_ptr<HubDevice>> devices;
};

}  // namespace provtest
