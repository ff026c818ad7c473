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
// - Provisioning: "dgsh_ProvisionTask" records each object of the agent's
//   provisioning request and answers it as the hub's provisioning reply
//   says (a result, under "ProvisionResult" or another name, an error, or
//   nothing); SendProvisionTask sends maps and files to the agent's
//   "ah_ProvisionTask" as one task and records each of its results.
//
// Every record is also told to the event sink as one line, before the
// record shows (the sink runs under the records' lock and must not call
// back into this object):
//   task-register <device> <map as JSON>
//   task-message <device> <map as JSON>
//   task-answer <MessageId> <status 1|0> <result names joined by ",", or "-">
//   provision-request <device> <object name> <its properties as JSON> <content in hex, or "-">
//   provision-result <task> <result name> <passed 1|0> <its map as JSON>
//     (when the result arrives, also while the task stays open)
//   provision-answer <task> <status 1|0> <number of results>
//     (when the task ends or fails)
//   install-answer <task> <status 1|0> <first result's name, or "-"> <its map as JSON>
//     (when the task ends or fails; an error result's map holds its code
//     and text)
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {
class QueueProcessor;
}

namespace zvtesthub {

constexpr const char* kRegisterHandlerName = "amsh_Agent2AMSRegisterHandler";
constexpr const char* kServerHandlerName = "amsh_Agent2AMSHandler";
constexpr const char* kAgentHandlerName = "ah_AMS2AgentHandler";
// The name of the data object that answers a registration.
constexpr const char* kRegisterAnswerName = "response_agent_register";
constexpr const char* kProvisionServerHandlerName = "dgsh_ProvisionTask";
constexpr const char* kProvisionAgentHandlerName = "ah_ProvisionTask";
constexpr const char* kProvisionResultName = "ProvisionResult";
// The name of the objects that carry the maps of a provisioning task.
constexpr const char* kProvisionMapName = "provision_task";
// The agent's handler of the server's registration tasks, and the name of
// the object that carries a newer agent package to it.
constexpr const char* kAgentRegisterHandlerName = "ah_RegisterTask";
constexpr const char* kAgentInstallName = "AgentInstall";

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

// How "dgsh_ProvisionTask" answers the objects of later requests (each
// answer completes the task).
struct ProvisionReply {
    enum class Kind {
        Result,   // the map as a result named `name`
        Error,    // a task error with `code` and `message`, named `name`
        Nothing,  // no answer: the agent's wait runs out
    };
    Kind kind = Kind::Result;
    std::string name = kProvisionResultName;
    ywAsyncRpcCommon::CPropertyMap map;
    DWORD code = 0;
    std::string message;
};

// One object of a provisioning request the agent sent.
struct ProvisionRequest {
    std::string deviceId;
    std::string name;
    ywAsyncRpcCommon::CPropertyMap properties;
    std::string content;
    // The session's error code (0: the object arrived).
    std::int64_t errorCode = 0;
};

// One object of a provisioning task to the agent: a map (the object named
// kProvisionMapName holds it) or the bytes of a file under the given name.
struct ProvisionItem {
    static ProvisionItem Map(ywAsyncRpcCommon::CPropertyMap map);
    static ProvisionItem File(std::string name, std::string path);

    bool isFile = false;
    ywAsyncRpcCommon::CPropertyMap map;
    std::string name;
    std::string path;
};

// One result of a provisioning task, recorded when it arrives (also while
// the task stays open, as after an answer that does not complete it).
struct ProvisionResultRecord {
    // The reference SendProvisionTask returned.
    std::string task;
    std::string name;
    // False for a failed session or an error result.
    bool passed = false;
    // The result's map (an error's map for an error result).
    ywAsyncRpcCommon::CPropertyMap map;
};

struct ProvisionAnswer {
    // The reference SendProvisionTask returned.
    std::string task;
    // The send's status: true once the task was delivered and completed
    // without an error result.
    bool passed = false;
    // The task's results in the order received, those that came before a
    // time-out included.
    std::vector<ProvisionResultRecord> results;
};

// The answer to an agent package the hub delivered.
struct InstallAnswer {
    // The reference SendAgentInstall returned.
    std::string task;
    // True once the task was delivered and answered without error.
    bool passed = false;
    // The name of the task's first result (empty without one) and its map
    // (an error result's code and text for an error).
    std::string name;
    ywAsyncRpcCommon::CPropertyMap map;
};

struct TaskLog {
    std::vector<TaskRecord> registrations;
    std::vector<TaskRecord> messages;
    std::vector<TaskAnswer> answers;
    std::vector<ProvisionRequest> provisionRequests;
    // The results of all provisioning tasks as they arrive.
    std::vector<ProvisionResultRecord> provisionResults;
    std::vector<ProvisionAnswer> provisionAnswers;
    std::vector<InstallAnswer> installAnswers;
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

    // How later provisioning requests are answered (at first an empty map
    // as "ProvisionResult").
    void SetProvisionReply(const ProvisionReply& reply);
    // Sends the items in order as one "ah_ProvisionTask" task to the device
    // and returns the task's reference ("provision-<n>") at once; each
    // result is recorded when it arrives, and the answer when the task ends
    // or after the time-out. Throws std::invalid_argument for a file that
    // cannot be read, before anything is sent.
    std::string SendProvisionTask(const std::string& deviceId,
                                  const std::vector<ProvisionItem>& items,
                                  std::chrono::milliseconds timeout);
    // Sends the agent package at `path` to the device's "ah_RegisterTask" as
    // one "AgentInstall" object with the package's bytes and the given
    // properties, "filename" (by default the file's own name) and "sha256"
    // (by default the lower-case hex SHA-256 of the file) among them;
    // returns the task's reference ("install-<n>") at once. The answer is
    // recorded when the task ends or after the time-out. Throws
    // std::invalid_argument for a file that cannot be read, before anything
    // is sent.
    std::string SendAgentInstall(const std::string& deviceId, const std::string& path,
                                 ywAsyncRpcCommon::CPropertyMap properties,
                                 std::chrono::milliseconds timeout);
    // The device of the latest provisioning request; empty before the first.
    std::string LastProvisionDevice() const;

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
