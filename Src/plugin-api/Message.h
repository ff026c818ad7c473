#pragma once
// The plug-in API's message: a message to or from the agent with its
// attached files, always held through a MessagePtr.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/base/types.h"

namespace ywAsyncRpcCommon {
class AgentMessage_t;
class IFileHolder;
}  // namespace ywAsyncRpcCommon

namespace zv {
namespace agent {

enum DeliveryStatus : std::int32_t {
    ValidResponse = 0,
    DeliveryTimeout = 1,
    DeliveryFailed = 2,
    InternalError = 3,
    ErrorProcessingRequest = 4,
};

// One attached file: its holder removes it from disk when the last
// reference goes while delete-on-close is set.
class MessageFileImpl {
public:
    explicit MessageFileImpl(std::shared_ptr<ywAsyncRpcCommon::IFileHolder> holder);
    const std::shared_ptr<ywAsyncRpcCommon::IFileHolder>& GetHolder() const { return m_holder; }

private:
    std::shared_ptr<ywAsyncRpcCommon::IFileHolder> m_holder;
};

// A handle of an attached file; copies share the file.
class MessageFile {
public:
    // The file at the path, kept after use.
    explicit MessageFile(const std::string& path);
    explicit MessageFile(std::shared_ptr<MessageFileImpl> impl);
    // The file at the path, removed once no longer used.
    static MessageFile CreateDeleteOnClose(const std::string& path);

    std::string GetFileName() const;
    bool GetDeleteOnClose() const;
    // Returns the previous value.
    bool SetDeleteOnClose(bool deleteOnClose);
    // The identity GetFile finds the file by.
    const void* GetHandle() const { return m_impl.get(); }
    const std::shared_ptr<MessageFileImpl>& GetImpl() const { return m_impl; }

private:
    std::shared_ptr<MessageFileImpl> m_impl;
};

class Message {
public:
    // A new, empty message of the type.
    explicit Message(const std::string& messageType);
    // The same; without it a text literal would pick the untyped pointer of
    // the incoming form.
    explicit Message(const char* messageType) : Message(std::string(messageType)) {}
    // Wraps a copy of the client library's incoming message
    // (ywAsyncRpcCommon::AgentMessage_t) and its data objects as files.
    explicit Message(const void* incoming);
    // The same for an incoming message handed over: taken without a copy.
    explicit Message(ywAsyncRpcCommon::AgentMessage_t&& incoming);
    // A response to the request; w32_exception 6 "Cannot create a response
    // to response." when the request is a response itself.
    explicit Message(const Message& request);
    ~Message();
    Message& operator=(const Message&) = delete;

    bool IsResponse() const;
    std::string GetMessageId() const;
    std::string GetMessageType() const;
    std::string GetResponseTo() const;
    DeliveryStatus GetResponseStatus() const;
    void SetResponseStatus(DeliveryStatus status);
    std::string GetSourceEndpointId() const;
    std::string GetSenderId() const;
    std::string GetTargetEndpointId() const;
    std::string GetRecipientId() const;
    void SetRecipientId(const std::string& recipient);
    // Seconds, 300 when blank; boost::bad_lexical_cast for a text that is no
    // number.
    DWORD GetTimeout() const;
    void SetTimeout(DWORD seconds);
    std::string GetMessageData() const;
    void SetMessageData(const std::string& data);
    void SetMessageData(std::string&& data);
    std::vector<MessageFile>& GetFiles() { return m_files; }
    const std::vector<MessageFile>& GetFiles() const { return m_files; }
    // w32_exception 6 "handle parameter" when no attached file has it.
    MessageFile GetFile(const void* handle) const;

    ywAsyncRpcCommon::AgentMessage_t& GetAgentMessage() { return *m_message; }
    const ywAsyncRpcCommon::AgentMessage_t& GetAgentMessage() const { return *m_message; }

private:
    // Moves the message's data objects into m_files.
    void TakeFiles();

    std::unique_ptr<ywAsyncRpcCommon::AgentMessage_t> m_message;
    std::vector<MessageFile> m_files;
};

using MessagePtr = std::shared_ptr<Message>;

// True for the empty text and the nil UUID text.
bool IsNilId(const std::string& id);
// Both nil, or both the same UUID (letter case does not matter); false when
// either does not parse.
bool IdsEqual(const std::string& a, const std::string& b);
// " [type], id [id], response to [id], data length [n]".
std::ostream& WriteMessageSummary(std::ostream& out, const Message& message);
std::ostream& WriteMessageSummary(std::ostream& out,
                                  const ywAsyncRpcCommon::AgentMessage_t& message);

}  // namespace agent
}  // namespace zv
