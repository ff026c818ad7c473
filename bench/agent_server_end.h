#pragma once
// The agent's end of a plug-in's endpoint in the plug-in benchmarks: the
// socket served on a thread of its own into a server queue processor, the
// agent's task manager on that processor, and the "ping" task round trip to
// the plug-in. It counts the pings and exchanges it answers.
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "Agent.Interprocess.Comm/IpcMqServer.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "agent_exchange.h"
#include "ping_task.h"

// Tasks: the agent's task manager, made on the queue processor.
template <class Tasks>
class AgentServerEnd {
public:
    explicit AgentServerEnd(std::string clientId)
        : m_clientId(std::move(clientId)), m_server(m_clientId, "", 10, 524288) {
        m_server.pingHandler = [this](const zvIPC::MqPing::Input&) {
            ++pings;
            return zvIPC::MqPing::Results{"1.0.0.0"};
        };
        m_server.exchangeHandler = [this](const zvIPC::MqExchange::Input& in) {
            ++exchanges;
            return zvtest::ServeExchange(queueProcessor, in);
        };
        m_thread = std::thread([this] {
            m_server.Serve(zvIPC::MqTimeouts(boost::posix_time::milliseconds(100),
                                             boost::posix_time::seconds(300),
                                             [this] { return m_stop.load(); }));
        });
    }
    ~AgentServerEnd() {
        m_stop = true;
        m_thread.join();
        queueProcessor.Stop(1000);
    }
    AgentServerEnd(const AgentServerEnd&) = delete;
    AgentServerEnd& operator=(const AgentServerEnd&) = delete;

    // Queues a ping task for the plug-in and waits for its answer; the
    // round trip in microseconds, negative when it failed.
    double PingTask() {
        const auto started = std::chrono::steady_clock::now();
        if (zvtest::PingTask(taskManager, m_clientId, 30000) != 0) return -1;
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
            .count();
    }

    ywAsyncRpcCommon::ServerQueueProcessorImpl queueProcessor{"AgentQP", 1, 4, 1000};
    Tasks taskManager{&queueProcessor};
    std::atomic<long> pings{0};
    std::atomic<long> exchanges{0};

private:
    const std::string m_clientId;
    zvIPC::MqServerRegistration m_server;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
