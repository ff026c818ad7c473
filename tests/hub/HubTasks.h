#pragma once
// The hub's task mode: a task manager over the hub's queue processor that
// plays the server's side of the agent's tasks.
//
// - "amsh_Agent2AMSRegisterHandler" records the registration request (the
//   map of its data object) and answers the task with a property map.
// - "amsh_Agent2AMSHandler" records the agent message of the task's
//   "TaskProperties" data and answers the task with "endtask".
// - SendAgentMessage sends a message to the agent as an
//   "ah_AMS2AgentHandler" task on a thread of its own and records the
//   task's answer.
//
// Every record is also told to the event sink as one line, before the
// record shows (the sink runs under the records' lock and must not call
// back into this object):
//   task-register <device> <map as JSON>
//   task-message <device> <map as JSON>
//   task-answer <MessageId> <status 1|0> <result names joined by ",", or "-">
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AsyncRpcCommon/message/PropertyMap.h"

namespace ywAsyncRpcCommon {
class QueueProcessor;
}

namespace zvtesthub {

constexpr const char* kRegisterHandlerName = "amsh_Agent2AMSRegisterHandler";
constexpr const char* kServerHandlerName = "amsh_Agent2AMSHandler";
constexpr const char* kAgentHandlerName = "ah_AMS2AgentHandler";
// The name of the data object that answers a registration.
constexpr const char* kRegisterAnswerName = "response_agent_register";

// A map the agent sent: a registration request or a message.
struct TaskRecord {
    std::string deviceId;
    ywAsyncRpcCommon::CPropertyMap map;
};

// The answer to a message the hub sent to the agent.
struct TaskAnswer {
    std::string messageId;
    // The send task's status: true once the task was delivered and
    // answered without error.
    bool passed = false;
    // The data names of the task's results, in the order received.
    std::vector<std::string> results;
};

struct TaskLog {
    std::vector<TaskRecord> registrations;
    std::vector<TaskRecord> messages;
    std::vector<TaskAnswer> answers;
};

// The map as one line of compact JSON (an object of texts).
std::string MapToJson(const ywAsyncRpcCommon::CPropertyMap& map);

class HubTasks {
public:
    using EventSink_t = std::function<void(const std::string& line)>;

    // Registers the task manager with the processor (not owned, started by
    // its owner, and kept until this object is gone).
    HubTasks(ywAsyncRpcCommon::QueueProcessor& processor, EventSink_t sink);
    // Ends the waits of the messages in flight, waits for their threads and
    // detaches from the processor.
    ~HubTasks();
    HubTasks(const HubTasks&) = delete;
    HubTasks& operator=(const HubTasks&) = delete;

    // The map that later registrations are answered with (at first
    // {"status": "registered"}).
    void SetRegisterAnswer(const ywAsyncRpcCommon::CPropertyMap& answer);

    // Sends the message as an "ah_AMS2AgentHandler" task to the device and
    // returns its "MessageId" at once; the answer is recorded when the task
    // ends or after the time-out. A missing "MessageId" gets a new UUID and
    // a missing "CreationTime" the current time. Each attachment is a file
    // whose bytes follow the message as a data object named after the file.
    std::string SendAgentMessage(const std::string& deviceId,
                                 ywAsyncRpcCommon::CPropertyMap message,
                                 std::chrono::milliseconds timeout,
                                 const std::vector<std::string>& attachments = {});
    // The device of the latest registration; empty before the first.
    std::string LastRegisteredDevice() const;

    TaskLog Snapshot() const;
    // Waits until the condition holds on the records; false at the deadline.
    bool WaitUntil(const std::function<bool(const TaskLog&)>& condition,
                   std::chrono::milliseconds deadline);

    class Manager;
    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace zvtesthub
