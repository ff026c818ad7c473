#pragma once
// Work-based task handlers under test: a work that collects its task's data
// with WaitResults and records what it got, and a client and a server task
// manager over a queue-processor pair whose server side runs works on a
// command scheduler's pool.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AsyncRpcCommon/Limits.h"
#include "AsyncRpcCommon/tasks/WorkBaseTaskHandler.h"
#include "core/threading/CommandScheduler.h"
#include "taskmanager_test_support.h"

namespace rpctest {

// The name the test work is registered under.
constexpr const char* kWorkerName = "Worker";

// What one run of a test work saw.
struct WorkOutcome {
    // One entry per WaitResults call: "true", "false" or "throw <code>".
    std::vector<std::string> calls;
    std::string thrown;               // the text of the last exception
    std::vector<std::string> names;   // data names of the collected results, in order
    std::vector<std::int64_t> codes;  // their error codes
};

class TestWorkHandler;

// How the test works behave, and what they saw, by task ID.
class WorkLog {
public:
    static WorkLog& Get() {
        static WorkLog log;
        return log;
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_outcomes.clear();
        m_handlers.clear();
        idleLimitMs = kWaitResultsIdleLimitMs;
        waitCalls = 1;
        answer = false;
        gate.reset();
    }
    void Made(const std::string& taskId, const std::shared_ptr<TestWorkHandler>& handler) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_handlers[taskId] = handler;
    }
    std::shared_ptr<TestWorkHandler> Handler(const std::string& taskId) {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto found = m_handlers.find(taskId);
        return found == m_handlers.end() ? nullptr : found->second.lock();
    }
    void Finished(const std::string& taskId, WorkOutcome outcome) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_outcomes[taskId] = std::move(outcome);
        }
        m_changed.notify_all();
    }
    // The outcome of the task's work once it has finished; false at the
    // deadline.
    bool WaitFinished(const std::string& taskId, WorkOutcome& outcome,
                      std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_changed.wait_for(lock, deadline, [&] { return m_outcomes.count(taskId) != 0; })) {
            return false;
        }
        outcome = m_outcomes[taskId];
        return true;
    }
    bool IsFinished(const std::string& taskId) {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_outcomes.count(taskId) != 0;
    }

    // Read by each new work.
    std::atomic<DWORD> idleLimitMs{kWaitResultsIdleLimitMs};
    std::atomic<int> waitCalls{1};
    // After a true WaitResults: answer with a completed result
    // ("count" = the number of results).
    std::atomic<bool> answer{false};
    // When set, a work waits for it before it calls WaitResults.
    std::shared_ptr<ywCore::manualresetevent> gate;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<std::string, WorkOutcome> m_outcomes;
    std::map<std::string, std::weak_ptr<TestWorkHandler>> m_handlers;
};

// Collects its task's data (taking it out of the task) and records the
// outcome; shows its counters to the tests.
class TestWorkHandler : public WorkBaseTaskHandler {
public:
    TestWorkHandler(TaskManager* taskManager, const utf_string& deviceId, const utf_string& taskId)
        : WorkBaseTaskHandler(taskManager, deviceId, taskId) {
        SetWaitResultsIdleLimitMs(WorkLog::Get().idleLimitMs.load());
    }
    static IReceivedTaskCallback_ptr_t Make(TaskManager* taskManager, const utf_string& deviceId,
                                            const utf_string& taskId) {
        auto handler = std::make_shared<TestWorkHandler>(taskManager, deviceId, taskId);
        WorkLog::Get().Made(taskId, handler);
        return handler;
    }

    void execute() override {
        auto& log = WorkLog::Get();
        if (const auto gate = log.gate) ywCore::WaitForSingleEvent(gate->GetHandle(), 10000);
        WorkOutcome outcome;
        SessionResults_t results;
        bool collected = false;
        for (int i = 0; i < log.waitCalls.load(); ++i) {
            try {
                const bool value = WaitResults(results, true);
                collected = collected || value;
                outcome.calls.push_back(value ? "true" : "false");
            } catch (const w32_exception& e) {
                outcome.calls.push_back("throw " + std::to_string(e.GetErrorCode()));
                outcome.thrown = e.what();
            }
        }
        for (const auto& result : results) {
            const auto entry = result.GetEntry();
            outcome.names.push_back(entry && entry->GetData() ? entry->GetData()->GetName() : "");
            outcome.codes.push_back(result.GetErrorCode());
        }
        if (collected && log.answer.load()) {
            m_taskManager->SendTaskResultProperties(m_deviceId, m_taskId,
                                                    {{"count", std::to_string(results.size())}},
                                                    true, "answer", CPropertyMap());
        }
        log.Finished(m_taskId, std::move(outcome));
    }

    std::uint64_t Count() const { return m_dataCounter.GetCount(); }
    bool HasAllData() const { return m_dataCounter.HasAllData(); }
    bool Cancelled() const { return IsCancelled(); }
    SignaledNameSet_t& SentSessions() { return m_sentSessions; }
};

// A client and a server task manager; the server runs "Worker" tasks on
// its scheduler's pool.
class WorkPairTest : public RpcTest {
protected:
    void SetUp() override {
        RpcTest::SetUp();
        HandlerLog::Get().Reset();
        WorkLog::Get().Reset();
        server.AddTaskHandler(kWorkerName, &TestWorkHandler::Make);
        scheduler.Start();
    }
    void TearDown() override {
        scheduler.Shutdown(5000);
        clientQP.Stop(1000);
        serverQP.Stop(1000);
        WorkLog::Get().Reset();
        HandlerLog::Get().Reset();
        RpcTest::TearDown();
    }

    // A data object of the worker task, asking for its creation; allSent
    // null leaves the mark out.
    static IDataExchange_ptr_t TaskData(const utf_string& taskId, const utf_string& name,
                                        const char* allSent = nullptr) {
        CPropertyMap properties{{kTaskIdProperty, taskId},
                                {kTaskHandlerProperty, kWorkerName},
                                {kTaskCreateProperty, "1"}};
        if (allSent) properties.Set(kAllSentProperty, allSent);
        return MapData({{"name", name}}, name, properties);
    }
    // The server's receive road, as if the transfer had just finished.
    void Deliver(const IDataExchange_ptr_t& data, std::int64_t code = 0) {
        server.OnReceiveCompleteImpl(serverQP, kClientId, Received(data, code));
    }
    // Exchanges until the condition holds (at most 20); the condition's
    // value.
    template <class Condition>
    bool ExchangeUntil(Condition condition) {
        for (int i = 0; i < 20 && !condition(); ++i) SyncExchange(clientQP, serverQP);
        return condition();
    }

    ClientQueueProcessorImpl clientQP{"ClientQP"};
    ServerQueueProcessorImpl serverQP{"ServerQP", 1, 4, 1000};
    ywCore::CommandSchedulerDyn scheduler{"WorkScheduler", 1, 8, 64};
    TestTaskManager client{&clientQP};
    TestTaskManager server{&serverQP, &scheduler};
};

}  // namespace rpctest
