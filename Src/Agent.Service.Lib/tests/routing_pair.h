#pragma once
// The agent and the server in one process: the agent's two task managers
// (the synchronous one over a server queue processor, which plug-ins and
// polling peers reach, and the asynchronous one over the client queue
// processor of its server connection) and the server's task manager over a
// server queue processor, with the agent's worker pool. A pump carries the
// exchanges between the agent's client processor and the server's
// processor, as the agent's client loop does over its websocket; the server
// records every agent message that reaches its handler.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "AsyncRpcCommon/tasks/SimpleSendTask.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/tasks/WorkBaseTaskHandler.h"
#include "core/text/lessiPred.h"
#include "core/threading/CommandScheduler.h"
#include "core/threading/ResetEvents.h"
#include "exchange_steps.h"

class IAgentState;

namespace routingtest {

using ywAsyncRpcCommon::AgentMessage_t;
using ywAsyncRpcCommon::QueueProcessor;
using ywAsyncRpcCommon::TaskManager;

constexpr const char* kAgentId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kServerId = "5a1e0c3d-7e2f-4b6a-9c01-3f2e1d0c9b8a.ZUR";
// The handler under which the server takes the agent's messages.
constexpr const char* kServerMessageHandler = "amsh_Agent2AMSHandler";

// A task manager with the task library's handlers; tests add their own.
class PairTaskManager : public TaskManager {
public:
    PairTaskManager(QueueProcessor* processor, ywCore::ICommandScheduler* scheduler)
        : TaskManager(processor, scheduler) {
        RegisterDefaultHandlers();
    }
    ~PairTaskManager() override { DetachEvents(); }
    void RegisterTaskHandlers() override {}
    using TaskManager::AddTaskHandler;
};

// How a peer's handler answers the tasks that carry messages.
enum class PeerAnswer { Complete, Keep, Fail };

// One agent message as a peer received it.
struct Delivered {
    utf_string deviceId;  // the sender, as the peer knows it
    AgentMessage_t message;
    std::vector<utf_string> dataNames;  // in arrival order, "TaskProperties" first
};

// The messages that reached the peer handlers of the process.
class PeerInbox {
public:
    static PeerInbox& Get() {
        static PeerInbox inbox;
        return inbox;
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_delivered.clear();
        answer = PeerAnswer::Complete;
    }
    void Add(Delivered delivered) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_delivered.push_back(std::move(delivered));
        }
        m_changed.notify_all();
    }
    std::vector<Delivered> All() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_delivered;
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_delivered.size();
    }
    // Waits until at least count messages arrived; false at the deadline.
    bool WaitCount(std::size_t count,
                   std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, deadline, [&] { return m_delivered.size() >= count; });
    }

    std::atomic<PeerAnswer> answer{PeerAnswer::Complete};

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Delivered> m_delivered;
};

// Takes all data objects of a task, records the message they carry and
// answers as the inbox says.
class PeerMessageHandler : public ywAsyncRpcCommon::WorkBaseTaskHandler {
public:
    using WorkBaseTaskHandler::WorkBaseTaskHandler;

    static ywAsyncRpcCommon::IReceivedTaskCallback_ptr_t Make(TaskManager* taskManager,
                                                              const utf_string& deviceId,
                                                              const utf_string& taskId) {
        return std::make_shared<PeerMessageHandler>(taskManager, deviceId, taskId);
    }

    void execute() override {
        ywAsyncRpcCommon::SessionResults_t results;
        try {
            if (!WaitResults(results, true)) return;
        } catch (const std::exception&) {
            return;
        }
        Delivered delivered;
        delivered.deviceId = m_deviceId;
        for (const auto& result : results) {
            const auto data = result.GetEntry()->GetData();
            delivered.dataNames.push_back(data->GetName());
            if (zv::string::iequal(data->GetName(), "TaskProperties")) {
                ywAsyncRpcCommon::DataToPropertyMap(data, delivered.message);
            }
        }
        const PeerAnswer answer = PeerInbox::Get().answer.load();
        PeerInbox::Get().Add(std::move(delivered));
        if (answer == PeerAnswer::Complete) {
            m_taskManager->SendTaskResultProperties(m_deviceId, m_taskId,
                                                    ywAsyncRpcCommon::CPropertyMap(), true,
                                                    "endtask", ywAsyncRpcCommon::CPropertyMap());
        } else if (answer == PeerAnswer::Fail) {
            m_taskManager->SendTaskError(m_deviceId, m_taskId, "peer", "peer refused the message",
                                         5, true, "infraError");
        }
    }
};

// The agent state that the agent's received-task handlers are made with
// (the factories of a task manager are plain functions).
inline IAgentState*& AgentStateForHandlers() {
    static IAgentState* state = nullptr;
    return state;
}
template <class Handler>
ywAsyncRpcCommon::IReceivedTaskCallback_ptr_t MakeAgentHandler(TaskManager* taskManager,
                                                               const utf_string& deviceId,
                                                               const utf_string& taskId) {
    return std::make_shared<Handler>(*AgentStateForHandlers(), taskManager, deviceId, taskId);
}

// A task of the server to the agent, sent and waited for on the caller's
// thread.
class ServerSend : public ywAsyncRpcCommon::SimpleSendTaskBase {
public:
    ServerSend(TaskManager* taskManager, const utf_string& deviceId, const utf_string& handler)
        : SimpleSendTaskBase(taskManager, deviceId, handler, 10000, 10000, 10000) {}
    ywCore::event_handle_t GetShutdownEvent() override { return m_stop.GetHandle(); }

private:
    ywCore::manualresetevent m_stop;
};

// A "Ping_tm_" task ping of the server to the agent.
class ServerPing : public ywAsyncRpcCommon::PingSendTask {
public:
    ServerPing(TaskManager* taskManager, const utf_string& deviceId)
        : PingSendTask(taskManager, deviceId, 10000, 10000) {}
    ywCore::event_handle_t GetShutdownEvent() override { return m_stop.GetHandle(); }

private:
    ywCore::manualresetevent m_stop;
};

// The agent's engines and the server's, wired back to back.
class RoutingPair {
public:
    RoutingPair() {
        PeerInbox::Get().Reset();
        server.AddTaskHandler(kServerMessageHandler, &PeerMessageHandler::Make);
        // The agent's connection to the server is up, as after its client
        // loop connected.
        asyncQP.AddCache(kServerId);
        serverQP.AddCache(kAgentId);
        pool.Start();
        for (TaskManager* manager :
             {static_cast<TaskManager*>(&sync), static_cast<TaskManager*>(&async),
              static_cast<TaskManager*>(&server)}) {
            manager->Start(TaskManager::ssScheduler);
        }
    }
    ~RoutingPair() {
        Stop();
        PeerInbox::Get().Reset();
    }
    // Stops the pump, the pools and the task managers; works still queued
    // never run. Once is enough.
    void Stop() {
        if (m_stopped.exchange(true)) return;
        StopPump();
        pool.ShutdownNoThrow(5000);
        for (TaskManager* manager :
             {static_cast<TaskManager*>(&server), static_cast<TaskManager*>(&async),
              static_cast<TaskManager*>(&sync)}) {
            manager->Stop(1000, TaskManager::ssAll);
        }
    }
    RoutingPair(const RoutingPair&) = delete;
    RoutingPair& operator=(const RoutingPair&) = delete;

    // One exchange between the agent and the server.
    void ExchangeOnce() { rpctest::ExchangeSteps(asyncQP, kServerId, serverQP, kAgentId); }

    // Exchanges on a thread of their own until StopPump: at once while
    // either side has data waiting, else when either side queues data, or
    // after a millisecond for the steps that follow a transfer.
    void StartPump() {
        if (m_pump.joinable()) return;
        m_pumping.store(true);
        m_pump = std::thread([this] {
            const ywCore::event_handle_t queued[] = {asyncQP.GetSendQueueEvent(kServerId),
                                                     serverQP.GetSendQueueEvent(kAgentId)};
            while (m_pumping.load()) {
                ExchangeOnce();
                if (!asyncQP.HasSendData(kServerId) && !serverQP.HasSendData(kAgentId)) {
                    ywCore::WaitForMultipleEvents(2, queued, false, 1);
                }
            }
        });
    }
    void StopPump() {
        if (!m_pump.joinable()) return;
        m_pumping.store(false);
        m_pump.join();
    }

    // The agent's worker pool (its works run here).
    ywCore::CommandSchedulerDyn pool{"TE", 2, 16, 2147483647};
    ywCore::CommandSchedulerDyn syncScheduler{"TEs", 1, 8, 2147483647};
    ywCore::CommandSchedulerDyn asyncScheduler{"TEa", 1, 8, 2147483647};
    ywCore::CommandSchedulerDyn serverScheduler{"SRV", 1, 8, 2147483647};
    ywAsyncRpcCommon::ServerQueueProcessorImpl syncQP{"SyncQP", 1, 4, 1000};
    PairTaskManager sync{&syncQP, &syncScheduler};
    ywAsyncRpcCommon::ClientQueueProcessorImpl asyncQP{"AsyncClientQP"};
    PairTaskManager async{&asyncQP, &asyncScheduler};
    ywAsyncRpcCommon::ServerQueueProcessorImpl serverQP{"ServerQP", 1, 4, 1000};
    PairTaskManager server{&serverQP, &serverScheduler};

private:
    std::atomic<bool> m_pumping{false};
    std::atomic<bool> m_stopped{false};
    std::thread m_pump;
};

}  // namespace routingtest
