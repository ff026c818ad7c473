#pragma once
// One message between the server, the agent and its plug-ins: a property map
// with well-known keys, plus (in memory only) the data objects delivered with
// it, two secure texts and the receiver's context object.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/message/TimeText.h"
#include "core/base/types.h"
#include "core/security/securestring.h"

namespace ywAsyncRpcCommon {

class IDataExchange;
using IDataExchange_ptr_t = std::shared_ptr<IDataExchange>;

// What a receiver attaches to a message (e.g. an object that removes
// temporary files when the last copy of the message goes).
class IAgentMessageContext {
public:
    virtual ~IAgentMessageContext() = default;
};
using IAgentMessageContext_ptr_t = std::shared_ptr<IAgentMessageContext>;

// Where a message came in from, as its transport tells it (never from the
// message's own "SourceEndpointId" or "SenderId"): the agent itself, a
// server session, a plug-in endpoint (with the plug-in id registered for the
// endpoint's device), or a peer that could not be told apart. It travels
// with the message object only, never in its properties or XML form.
struct MessageOrigin_t {
    enum class Kind { Agent, Server, Plugin, Unknown };

    Kind kind = Kind::Agent;
    // The device ID of the peer that delivered the message; empty for Agent.
    utf_string senderDeviceId;
    // The plug-in's id for Plugin; empty otherwise.
    utf_string pluginId;
    // For Server: the session's channel proves the server's identity (the
    // hubs' pinned websockets, the local HTTP server with HTTPS); false for
    // plain-HTTP server-initiated mode and for every other kind.
    bool authenticatedChannel = false;

    // "Agent", "Server", "Plugin" or "Unknown".
    static const char* KindName(Kind kind);
};

// The wait of a message whose "Timeout" is absent or blank.
constexpr double kDefaultTimeoutSeconds = 300.0;
constexpr DWORD kDefaultTimeoutMs = 300000;

// Turns a time-out in seconds into a wait in milliseconds: NaN or a negative
// value gives 300000; +infinity gives INFINITE; any other value is
// multiplied by 1000, cut to an integer and saturated at the largest DWORD.
// Since only INFINITE means "no limit", a finite time-out that lands on
// exactly 0xFFFFFFFF becomes 0xFFFFFFFE.
DWORD SecondsToTimeoutMs(double seconds);

class AgentMessage_t : public CPropertyMap {
public:
    using file_list_t = std::vector<IDataExchange_ptr_t>;

    // A new message's origin is the agent.
    AgentMessage_t() = default;
    // Copies share the attached data objects and the context, and carry the
    // origin.
    AgentMessage_t(const AgentMessage_t&) = default;
    AgentMessage_t& operator=(const AgentMessage_t&) = default;
    // Moves take the properties, the attached data objects and the context;
    // the source keeps none of them (a sender that hands its message over).
    AgentMessage_t(AgentMessage_t&&) = default;
    AgentMessage_t& operator=(AgentMessage_t&&) = default;
    ~AgentMessage_t() override = default;

    utf_string GetMessageId() const { return GetValue("MessageId"); }
    void SetMessageId(const utf_string& v) { Set("MessageId", v); }
    utf_string GetSourceEndpointId() const { return GetValue("SourceEndpointId"); }
    void SetSourceEndpointId(const utf_string& v) { Set("SourceEndpointId", v); }
    utf_string GetSenderId() const { return GetValue("SenderId"); }
    void SetSenderId(const utf_string& v) { Set("SenderId", v); }
    utf_string GetTargetEndpointId() const { return GetValue("TargetEndpointId"); }
    void SetTargetEndpointId(const utf_string& v) { Set("TargetEndpointId", v); }
    utf_string GetRecipientId() const { return GetValue("RecipientId"); }
    void SetRecipientId(const utf_string& v) { Set("RecipientId", v); }
    utf_string GetMessageType() const { return GetValue("MessageType"); }
    void SetMessageType(const utf_string& v) { Set("MessageType", v); }
    utf_string GetMessageData() const { return GetValue("MessageData"); }
    void SetMessageData(const utf_string& v) { Set("MessageData", v); }
    void SetMessageData(utf_string&& v) { Set("MessageData", std::move(v)); }
    utf_string GetResponseTo() const { return GetValue("ResponseTo"); }
    void SetResponseTo(const utf_string& v) { Set("ResponseTo", v); }
    utf_string GetResponseStatus() const { return GetValue("ResponseStatus"); }
    void SetResponseStatus(const utf_string& v) { Set("ResponseStatus", v); }
    utf_string GetTimeout() const { return GetValue("Timeout"); }
    void SetTimeout(const utf_string& v) { Set("Timeout", v); }
    void SetCreationTime(const utf_string& v) { Set("CreationTime", v); }

    // "MessageId" set, and unless idOnly also both endpoints, the sender and
    // the recipient.
    bool IsValid(bool idOnly) const;
    // "ResponseTo" is neither empty nor the nil UUID.
    bool IsResponse() const;
    // "ResponseStatus" is empty or "ValidResponse" in any letter case.
    bool IsValidResponse() const;
    // "Timeout" in seconds, 300 when blank; text that is not a number throws
    // boost::bad_lexical_cast.
    double GetTimeoutValue() const;
    // The wait for this message's response: SecondsToTimeoutMs of
    // GetTimeoutValue. Every wait on a message's "Timeout" uses this.
    DWORD GetTimeoutMs() const;
    // "CreationTime" as a UTC time; the current UTC time when it is empty.
    time_point_t GetCreationTime() const;

    // Returns when IsValid(idOnly); otherwise logs the message at warning
    // level and throws w32_exception 14 "Invalid message".
    void ValidateMessage(const utf_string& context, bool idOnly) const;
    // The log form; secret values show as "*censored*".
    utf_string ToString(bool brief) const;

    IAgentMessageContext_ptr_t SetMessageContext(IAgentMessageContext_ptr_t context);
    const IAgentMessageContext_ptr_t& GetMessageContext() const { return m_context; }

    const MessageOrigin_t& GetOrigin() const { return m_origin; }
    void SetOrigin(MessageOrigin_t origin) { m_origin = std::move(origin); }

    file_list_t& GetFiles() { return m_files; }
    const file_list_t& GetFiles() const { return m_files; }

    // Two secret values that travel with the message object only, never
    // in its XML form.
    // `index` is 0 or 1; another index throws std::out_of_range.
    ywCore::securestring& GetSecureText(std::size_t index) { return m_secureTexts.at(index); }
    const ywCore::securestring& GetSecureText(std::size_t index) const {
        return m_secureTexts.at(index);
    }

    // Replaces the attached files with the files named by "_file_names",
    // "_file_names1", ... (or "_file_names0", "_file_names1", ... when the
    // first is empty). Only regular files inside the allowed folders are
    // attached (AddMessageFileRoot); others are logged and skipped. A named
    // file that does not exist, or that cannot be opened, throws (77).
    void FilesFromMessage();
    // The properties as a gzip-compressed "str_map" data object named
    // `name` ("TaskProperties" when empty); attached files are not part of it.
    // An XML text longer than maxTextBytes throws w32_exception 27.
    IDataExchange_ptr_t GetTaskPropertiesData(const utf_string& name,
                                              std::uint64_t maxTextBytes = UINT64_MAX) const;

private:
    file_list_t m_files;
    std::array<ywCore::securestring, 2> m_secureTexts;
    IAgentMessageContext_ptr_t m_context;
    MessageOrigin_t m_origin;
};

using AgentMessage_ptr_t = std::shared_ptr<AgentMessage_t>;

class AgentMessagingSupport {
public:
    // Fills the response as the answer to the request: endpoints swapped,
    // "ResponseTo", "Timeout", a new "MessageId" (when newId), "CreationTime"
    // and the request's status ("ValidResponse" when empty). Then refuses,
    // with w32_exception 22, a request that already failed or that is a
    // shutdown; the response stays filled. For messages only the properties
    // are touched.
    static void GetResponseMessage(const CPropertyMap& request, CPropertyMap& response, bool newId);
    static void GetResponseMessage(const AgentMessage_t& request, AgentMessage_t& response,
                                   bool newId);
};

}  // namespace ywAsyncRpcCommon
