#pragma once
// The received-task handler that turns a task from the server or a plug-in
// back into an agent message: it waits for the task's data, rebuilds the
// message from its "TaskProperties", answers the task, saves the attached
// files into a private folder of their own, stamps the message with the
// origin its transport tells, and hands it to the router. Also the builders
// of the agent's error responses.
#include <atomic>
#include <cstdint>
#include <list>

#include "Agent.Service.Lib/routing/AgentState.h"
#include "AsyncRpcCommon/data/FileHolder.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/tasks/WorkBaseTaskHandler.h"
#include "core/base/types.h"

class AgentTaskHandlerBase : public ywAsyncRpcCommon::WorkBaseTaskHandler {
public:
    enum MessageExtract_t {
        // "TaskProperties" was found and parsed.
        Extracted = 0,
        // No received data object is named "TaskProperties".
        NotFound = 1,
        // "TaskProperties" is no readable property map.
        ParseFailed = 2,
    };

    // `state` outlives the handler: the task managers that make handlers
    // belong to it.
    AgentTaskHandlerBase(IAgentState& state, ywAsyncRpcCommon::TaskManager* taskManager,
                         const utf_string& deviceId, const utf_string& taskId);
    ~AgentTaskHandlerBase() override;

    // Fills the properties from the first successful result named
    // "TaskProperties" (any case). With freedLength, the bytes of a message
    // file held in memory are freed once its text is read, before the text is
    // parsed (nothing reads them again), and their length is stored there.
    static MessageExtract_t ExtractMessage(ywAsyncRpcCommon::SessionResults_t& results,
                                           ywAsyncRpcCommon::CPropertyMap& properties,
                                           std::uint64_t* freedLength = nullptr);

    // Answers the task once: code 0 with an empty message sends the result
    // "endtask", anything else the task error "infraError". False, and only
    // logged, when the task was already answered or cancelled.
    bool CompleteTask(DWORD code, const utf_string& message);

    // Fills `response` as the error response to `request`: a new
    // "MessageId", endpoints and parties swapped, "ResponseTo", status
    // "DeliveryFailed", sender "AgentService" and "MessageData" the compact
    // JSON {"errorCode":code,"errorMessage":context[": " text]}, the code as
    // an unsigned 32-bit number. Throws (w32_exception 22) for a request
    // that may not be answered: a shutdown message or an already failed
    // response.
    static void BuildErrorResponse(ywAsyncRpcCommon::AgentMessage_t& response,
                                   const ywAsyncRpcCommon::AgentMessage_t& request, DWORD code,
                                   const utf_string& context, const utf_string& text);
    // The same into a new shared message.
    static ywAsyncRpcCommon::AgentMessage_ptr_t MakeErrorResponse(
        const ywAsyncRpcCommon::AgentMessage_t& request, DWORD code, const utf_string& context,
        const utf_string& text);

    // "<appdata>/MessageData/<uuid>": a fresh random UUID every call, never
    // the peer's message ID, so that no message can name, reach or share
    // another's folder. Nothing is created on disk.
    static utf_string GetMessageDataDirectory(const utf_string& messageId);

    // The origin of the messages of this task: the server over the client
    // connection; over the synchronous processor the server for a server
    // device, else the plug-in the registry knows for the device, else
    // Unknown. The server's channel counts as authenticated over the client
    // connection, and over the synchronous processor only when the local
    // HTTP server is on with HTTPS.
    ywAsyncRpcCommon::MessageOrigin_t GetSenderOrigin() const;

    // The work body, once per received task.
    void execute() override;
    // Saves the attachments and routes the message; returns an empty pointer
    // when the message went to the router, else an error response for the
    // caller to route.
    virtual ywAsyncRpcCommon::AgentMessage_ptr_t ProcessResults(
        ywAsyncRpcCommon::SessionResults_t& results, ywAsyncRpcCommon::AgentMessage_t& message);
    // Routes the message with a failure response requested and notifyWpc;
    // returns an empty pointer.
    virtual ywAsyncRpcCommon::AgentMessage_ptr_t SubmitMessage(
        ywAsyncRpcCommon::AgentMessage_t& message);
    // Routes a set response with a failure response requested, without
    // notifyWpc.
    virtual void SubmitResponse(const ywAsyncRpcCommon::AgentMessage_ptr_t& message);

protected:
    IAgentState& m_state;
    // 1 once CompleteTask has answered the task; never reset.
    std::atomic<std::int64_t> m_completed{0};
    // The length of the message file whose bytes ExtractMessage freed, for
    // the lines that tell it; -1 when none was freed.
    std::int64_t m_freedMessageFileLength = -1;
};

// What a message extracted by the handler keeps alive: the holders of its
// saved attachments (each deletes its file when released) and the folder
// they are in, removed when the last copy of the message goes. The folder is
// set only once the handler has created it, so that nothing else is ever
// removed.
class AgentMessageContext : public ywAsyncRpcCommon::IAgentMessageContext {
public:
    using file_list_t = std::list<ywAsyncRpcCommon::IFileHolder_ptr_t>;

    AgentMessageContext() = default;
    // Releases the files, then removes the folder (never through a link).
    ~AgentMessageContext() override;
    AgentMessageContext(const AgentMessageContext&) = delete;
    AgentMessageContext& operator=(const AgentMessageContext&) = delete;

    void SetDirectory(const utf_string& directory) { m_directory = directory; }
    const utf_string& GetDirectory() const { return m_directory; }
    void AddFile(ywAsyncRpcCommon::IFileHolder_ptr_t holder) {
        m_files.push_back(std::move(holder));
    }
    const file_list_t& GetFiles() const { return m_files; }

private:
    utf_string m_directory;
    file_list_t m_files;
};

// Messages from the server: "ah_AMS2AgentHandler".
class AMS2AgentTaskHandler : public AgentTaskHandlerBase {
public:
    using AgentTaskHandlerBase::AgentTaskHandlerBase;
};

// Messages from plug-ins: "ah_Plugin2AgentHandler".
class Plugin2AgentTaskHandler : public AgentTaskHandlerBase {
public:
    using AgentTaskHandlerBase::AgentTaskHandlerBase;
};
