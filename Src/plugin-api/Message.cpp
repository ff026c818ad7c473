#include "plugin-api/Message.h"

#include <boost/uuid/uuid_io.hpp>
#include <cmath>
#include <sstream>
#include <utility>

#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/data/DataExchange.h"
#include "AsyncRpcCommon/data/FileHolder.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/errors/ErrorText.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace zv {
namespace agent {

namespace {

constexpr DWORD kInvalidArgument = 6;
constexpr double kLargestTimeout = 4294967295.0;

// The texts of "ResponseStatus", indexed by DeliveryStatus.
constexpr const char* kStatusTexts[] = {"ValidResponse", "DeliveryTimeout", "DeliveryFailed",
                                        "InternalError", "ErrorProcessingRequest"};

// The stream form of a UUID and nothing after it.
bool ParseUuid(const std::string& text, boost::uuids::uuid& id) {
    std::istringstream in(text);
    in >> id;
    return !in.fail() && in.peek() == std::char_traits<char>::eof();
}

}  // namespace

MessageFileImpl::MessageFileImpl(std::shared_ptr<ywAsyncRpcCommon::IFileHolder> holder)
    : m_holder(std::move(holder)) {}

MessageFile::MessageFile(const std::string& path)
    : m_impl(std::make_shared<MessageFileImpl>(
          std::make_shared<ywAsyncRpcCommon::FileHolder_t>(path, false))) {}

MessageFile::MessageFile(std::shared_ptr<MessageFileImpl> impl) : m_impl(std::move(impl)) {}

MessageFile MessageFile::CreateDeleteOnClose(const std::string& path) {
    return MessageFile(std::make_shared<MessageFileImpl>(
        std::make_shared<ywAsyncRpcCommon::FileHolder_t>(path, true)));
}

std::string MessageFile::GetFileName() const {
    return m_impl->GetHolder()->GetFileName();
}

bool MessageFile::GetDeleteOnClose() const {
    return m_impl->GetHolder()->IsDeleteOnClose();
}

bool MessageFile::SetDeleteOnClose(bool deleteOnClose) {
    return m_impl->GetHolder()->SetDeleteOnClose(deleteOnClose);
}

Message::Message(const std::string& messageType)
    : m_message(std::make_unique<ywAsyncRpcCommon::AgentMessage_t>()) {
    m_message->SetMessageType(messageType);
}

// The incoming message lives only while its delivery runs; this copy lets a
// MessagePtr outlive it.
Message::Message(const void* incoming)
    : m_message(std::make_unique<ywAsyncRpcCommon::AgentMessage_t>(
          *static_cast<const ywAsyncRpcCommon::AgentMessage_t*>(incoming))) {
    TakeFiles();
}

Message::Message(ywAsyncRpcCommon::AgentMessage_t&& incoming)
    : m_message(std::make_unique<ywAsyncRpcCommon::AgentMessage_t>(std::move(incoming))) {
    TakeFiles();
}

// The files become MessageFiles, which keep them on disk as long as they are
// held (or for good, when delete-on-close is off).
void Message::TakeFiles() {
    ywAsyncRpcCommon::AgentMessage_t::file_list_t data;
    data.swap(m_message->GetFiles());
    for (const auto& object : data) {
        const bool deleteOnClose = object->IsDeleteOnClose();
        auto holder = ywAsyncRpcCommon::GetDataAsFile(object, utf_string());
        if (!deleteOnClose) object->SetDeleteOnClose(false);
        const auto length = object->Length();
        object->Close();
        YW_LOG_INFO << "extracted message file [" << holder->GetFileName() << "], Size [" << length
                    << "], agent file name [" << object->GetName() << "], delete on close ["
                    << deleteOnClose << "]";
        m_files.emplace_back(std::make_shared<MessageFileImpl>(std::move(holder)));
    }
}

Message::Message(const Message& request) {
    if (request.IsResponse()) {
        throw w32_exception("Cannot create a response to response.", kInvalidArgument);
    }
    auto response = std::make_unique<ywAsyncRpcCommon::AgentMessage_t>();
    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(*request.m_message, *response,
                                                                true);
    m_message = std::move(response);
}

Message::~Message() = default;

bool Message::IsResponse() const {
    return !IsNilId(m_message->GetResponseTo());
}

std::string Message::GetMessageId() const {
    return m_message->GetMessageId();
}

std::string Message::GetMessageType() const {
    return m_message->GetMessageType();
}

std::string Message::GetResponseTo() const {
    return m_message->GetResponseTo();
}

DeliveryStatus Message::GetResponseStatus() const {
    const std::string text = m_message->GetResponseStatus();
    if (text.empty()) return ValidResponse;
    for (int status = ValidResponse; status < ErrorProcessingRequest; ++status) {
        if (text == kStatusTexts[status]) return static_cast<DeliveryStatus>(status);
    }
    return ErrorProcessingRequest;
}

void Message::SetResponseStatus(DeliveryStatus status) {
    const bool named = status >= ValidResponse && status <= ErrorProcessingRequest;
    m_message->SetResponseStatus(kStatusTexts[named ? status : ErrorProcessingRequest]);
}

std::string Message::GetSourceEndpointId() const {
    return m_message->GetSourceEndpointId();
}

std::string Message::GetSenderId() const {
    return m_message->GetSenderId();
}

std::string Message::GetTargetEndpointId() const {
    return m_message->GetTargetEndpointId();
}

std::string Message::GetRecipientId() const {
    return m_message->GetRecipientId();
}

void Message::SetRecipientId(const std::string& recipient) {
    m_message->SetRecipientId(recipient);
}

DWORD Message::GetTimeout() const {
    // A blank "Timeout" is the message default, as everywhere else.
    const double seconds = m_message->GetTimeoutValue();
    if (std::isnan(seconds) || seconds < 0) return 0;
    if (seconds > kLargestTimeout) return static_cast<DWORD>(kLargestTimeout);
    return static_cast<DWORD>(seconds);
}

void Message::SetTimeout(DWORD seconds) {
    m_message->SetTimeout(std::to_string(seconds));
}

std::string Message::GetMessageData() const {
    return m_message->GetMessageData();
}

void Message::SetMessageData(const std::string& data) {
    m_message->SetMessageData(data);
}

void Message::SetMessageData(std::string&& data) {
    m_message->SetMessageData(std::move(data));
}

MessageFile Message::GetFile(const void* handle) const {
    for (const auto& file : m_files) {
        if (file.GetHandle() == handle) return file;
    }
    throw w32_exception("handle parameter", kInvalidArgument);
}

bool IsNilId(const std::string& id) {
    return zv::uuid::IsNilText(id);
}

bool IdsEqual(const std::string& a, const std::string& b) {
    const bool aNil = IsNilId(a);
    const bool bNil = IsNilId(b);
    if (aNil || bNil) return aNil && bNil;
    boost::uuids::uuid first{};
    boost::uuids::uuid second{};
    return ParseUuid(a, first) && ParseUuid(b, second) && first == second;
}

std::ostream& WriteMessageSummary(std::ostream& out, const Message& message) {
    return WriteMessageSummary(out, message.GetAgentMessage());
}

std::ostream& WriteMessageSummary(std::ostream& out,
                                  const ywAsyncRpcCommon::AgentMessage_t& message) {
    // The data is measured where it is, not copied: it may be large.
    const auto data = message.find("MessageData");
    return out << " [" << message.GetMessageType() << "], id [" << message.GetMessageId()
               << "], response to [" << message.GetResponseTo() << "], data length ["
               << (data == message.end() ? 0 : data->second.size()) << "]";
}

}  // namespace agent
}  // namespace zv
