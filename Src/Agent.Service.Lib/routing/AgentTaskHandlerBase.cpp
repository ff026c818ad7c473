#include "Agent.Service.Lib/routing/AgentTaskHandlerBase.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <memory>
#include <utility>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/base/PerformanceCounter.h"
#include "Agent.Service.Lib/routing/MessageRoutingInfo.h"
#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/xml/XmlParameters.h"
#include "Provision.Client.Lib/install/InstallWork.h"
#include "core/errors/ErrorText.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/host/PathNames.h"
#include "core/host/UniqueFd.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/process/HeapArenas.h"
#include "core/text/lessiPred.h"
#include "core/text/rjson.h"

using ywAsyncRpcCommon::AgentMessage_ptr_t;
using ywAsyncRpcCommon::AgentMessage_t;
using ywAsyncRpcCommon::MessageOrigin_t;
using ywAsyncRpcCommon::SessionResults_t;
namespace amc = AgentMessageConstants;

namespace {

constexpr const char* kTaskPropertiesName = "TaskProperties";
constexpr const char* kExecuteContext = "virtual void AgentTaskHandlerBase::execute()";
constexpr const char* kProcessContext =
    "virtual ywAsyncRpcCommon::AgentMessage_ptr_t "
    "AgentTaskHandlerBase::ProcessResults(ywAsyncRpcCommon::SessionResults_t&, "
    "ywAsyncRpcCommon::AgentMessage_t&)";
constexpr const char* kCompleteContext =
    "bool AgentTaskHandlerBase::CompleteTask(DWORD, const utf_string&)";

// Makes the message's own folder: its parents as needed, the folder itself
// new (an existing entry of that name is a failure, never reused) with mode
// 0700 whatever the umask.
void CreateMessageDirectory(const utf_string& directory) {
    const boost::filesystem::path path(directory);
    boost::filesystem::create_directories(path.parent_path());
    if (::mkdir(directory.c_str(), 0700) != 0) {
        const int error = errno;
        throw w32_exception("failed to create message data directory [" + directory + "], errno [" +
                                std::to_string(error) + "]",
                            static_cast<DWORD>(error));
    }
    ywCore::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.get(), 0700) != 0) {
        const int error = errno;
        throw w32_exception("failed to set the mode of message data directory [" + directory + "]",
                            static_cast<DWORD>(error));
    }
}

// The file name an attachment is saved under: the last component of its
// name. One that is no single plain component ("", ".", "..", control
// characters) is refused.
utf_string AttachmentFileName(const utf_string& name) {
    const utf_string fileName = boost::filesystem::path(name).filename().string();
    if (!ywCore::IsSinglePathComponent(fileName, false)) {
        throw w32_exception("invalid attachment name", 22);
    }
    return fileName;
}

}  // namespace

AgentMessageContext::~AgentMessageContext() {
    m_files.clear();
    if (!m_directory.empty()) ProvisionClientLib::InstallWork::DeleteFiles(m_directory, true);
}

AgentTaskHandlerBase::AgentTaskHandlerBase(IAgentState& state,
                                           ywAsyncRpcCommon::TaskManager* taskManager,
                                           const utf_string& deviceId, const utf_string& taskId)
    : WorkBaseTaskHandler(taskManager, deviceId, taskId), m_state(state) {}

AgentTaskHandlerBase::~AgentTaskHandlerBase() = default;

AgentTaskHandlerBase::MessageExtract_t AgentTaskHandlerBase::ExtractMessage(
    SessionResults_t& results, ywAsyncRpcCommon::CPropertyMap& properties,
    std::uint64_t* freedLength) {
    const auto found =
        ywAsyncRpcCommon::FindResultFile(results, kTaskPropertiesName, __PRETTY_FUNCTION__);
    if (found == results.end()) {
        YW_LOG_VERBOSE << "TaskProperties file was not found, returns [" << NotFound << "]";
        return NotFound;
    }
    const auto data = found->GetEntry()->GetData();
    bool parsed = false;
    if (freedLength == nullptr || !data || !data->IsInMemory()) {
        parsed = ywAsyncRpcCommon::DataToPropertyMap(data, properties);
    } else {
        // The packed bytes, the text and the properties of a large message
        // are not held all at once.
        utf_string text;
        parsed = ywAsyncRpcCommon::ReadDataText(data, text);
        *freedLength = data->Length();
        data->Close();
        // A large block (one mapped alone) goes back to the system at once; a
        // small one stays for the data object's end, as a closed object's
        // room does.
        if (auto* memory = dynamic_cast<ywAsyncRpcCommon::CMemoryData*>(data.get())) {
            if (memory->GetBuffer().capacity() >= ywCore::kLargeBlockBytes) {
                ywAsyncRpcCommon::byte_vector_t().swap(memory->GetBuffer());
            }
        }
        if (text.empty()) {
            properties.Clear();
        } else {
            parsed = ywAsyncRpcCommon::CXmlParameters::XmlToMap(
                text, properties, ywAsyncRpcCommon::kPropertyMapXmlRoot);
        }
    }
    const MessageExtract_t result = parsed ? Extracted : ParseFailed;
    YW_LOG_VERBOSE << "TaskProperties file [" << data->GetName() << "], parsed ["
                   << (parsed ? 1 : 0) << "], properties [" << properties.size() << "], returns ["
                   << result << "]";
    return result;
}

bool AgentTaskHandlerBase::CompleteTask(DWORD code, const utf_string& message) {
    const bool cancelled = IsCancelled();
    // The mark is taken together with the check, so that of two calls at
    // once only one answers.
    const bool completed = cancelled ? m_completed.load() != 0 : m_completed.exchange(1) != 0;
    if (completed || cancelled) {
        YW_LOG(completed ? ywCore::logger::verbose : ywCore::logger::info)
            << ToString() << ", already completed [" << (completed ? 1 : 0) << "], or canceled ["
            << (cancelled ? 1 : 0) << "], ignoring error code [" << code << "], message ["
            << message << "]";
        return false;
    }
    YW_LOG(code != 0 ? ywCore::logger::warning : ywCore::logger::info)
        << ToString() << ", error code [" << code << "], message [" << message << "]";
    if (code == 0 && message.empty()) {
        const auto data = m_taskManager->CreateData(m_deviceId, ywAsyncRpcCommon::CPropertyMap(),
                                                    "endtask", ywAsyncRpcCommon::CPropertyMap());
        m_taskManager->SendTaskResult(m_deviceId, m_taskId, data, true);
    } else {
        m_taskManager->SendTaskError(m_deviceId, m_taskId, kCompleteContext, message, code, true,
                                     "infraError");
    }
    return true;
}

void AgentTaskHandlerBase::BuildErrorResponse(AgentMessage_t& response,
                                              const AgentMessage_t& request, DWORD code,
                                              const utf_string& context, const utf_string& text) {
    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
    utf_string errorMessage = context;
    if (!text.empty()) errorMessage += ": " + text;

    zv::rjson error = zv::rjson::object();
    error.add(amc::kErrorCode, static_cast<std::uint32_t>(code))
        .add(amc::kErrorMessage, errorMessage);
    response.SetMessageData(error.write());
    response.SetResponseStatus(amc::kStatusDeliveryFailed);
    response.SetSenderId(amc::kRecipientAgentService);
    YW_LOG_INFO << "response message: " << response.ToString(false);
}

AgentMessage_ptr_t AgentTaskHandlerBase::MakeErrorResponse(const AgentMessage_t& request,
                                                           DWORD code, const utf_string& context,
                                                           const utf_string& text) {
    auto response = std::make_shared<AgentMessage_t>();
    BuildErrorResponse(*response, request, code, context, text);
    return response;
}

utf_string AgentTaskHandlerBase::GetMessageDataDirectory(const utf_string& /*messageId*/) {
    const boost::filesystem::path path =
        boost::filesystem::path(zv::directories::GetAppDataDirectory()) / "MessageData" /
        zv::uuid::ToText(zv::uuid::Generate());
    YW_LOG_INFO << "returns path [" << path.string() << "]";
    return path.string();
}

MessageOrigin_t AgentTaskHandlerBase::GetSenderOrigin() const {
    MessageOrigin_t origin;
    origin.senderDeviceId = m_deviceId;
    origin.kind = MessageOrigin_t::Kind::Unknown;
    if (m_taskManager == &m_state.GetAsyncTaskManager()) {
        // The hubs' websockets are pinned.
        origin.kind = MessageOrigin_t::Kind::Server;
        origin.authenticatedChannel = true;
    } else if (m_taskManager == &m_state.GetSyncTaskManager()) {
        if (IsServerDeviceId(m_deviceId)) {
            // The server polls the local HTTP server in server-initiated
            // mode, which is pinned only with HTTPS.
            origin.kind = MessageOrigin_t::Kind::Server;
            origin.authenticatedChannel = m_state.IsHttpServer() && m_state.IsHttpsServer();
        } else {
            origin.pluginId = m_state.GetPluginRegistry().FindWpcByDeviceID(m_deviceId);
            if (!origin.pluginId.empty()) origin.kind = MessageOrigin_t::Kind::Plugin;
        }
    }
    return origin;
}

void AgentTaskHandlerBase::execute() {
    se_exception_initializer guard;
    try {
        SessionResults_t results;
        if (WaitResults(results, true)) {
            PerformanceCounter::instance()->OnMessageReceived();
            AgentMessage_t message;
            std::uint64_t freedLength = 0;
            const MessageExtract_t extracted = ExtractMessage(results, message, &freedLength);
            if (freedLength != 0) m_freedMessageFileLength = static_cast<std::int64_t>(freedLength);
            bool answered = false;
            switch (extracted) {
                case Extracted:
                    answered = CompleteTask(0, utf_string());
                    break;
                case NotFound:
                    answered = CompleteTask(22, "Message file was not found");
                    break;
                case ParseFailed:
                    answered = CompleteTask(22, "Failed to parse incoming message file");
                    break;
            }
            // The task error of a message that could not be read answers the
            // sender; what was read of it is never routed.
            if (answered && extracted == Extracted) {
                message.SetOrigin(GetSenderOrigin());
                AgentMessage_ptr_t result;
                se_exception_initializer processGuard;
                try {
                    YW_LOG_INFO << ToString() << ", number of files in result [" << results.size()
                                << "], extracted message: " << message.ToString(false);
                    result = ProcessResults(results, message);
                }
                YW_GUARD_CATCH(processGuard)
                if (processGuard.size() != 0) {
                    result = MakeErrorResponse(message, processGuard.GetErrorCode(0),
                                               kExecuteContext, processGuard.GetErrorText());
                }
                if (!IsCancelled() && result) SubmitResponse(result);
            }
        }
        results.clear();
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) CompleteTask(guard.GetErrorCode(0), guard.GetErrorText());
}

AgentMessage_ptr_t AgentTaskHandlerBase::ProcessResults(SessionResults_t& results,
                                                        AgentMessage_t& message) {
    message.ValidateMessage(kProcessContext, true);
    utf_string recipient = message.GetRecipientId();
    const utf_string directory = GetMessageDataDirectory(message.GetMessageId());

    auto context = std::make_shared<AgentMessageContext>();
    message.SetMessageContext(context);

    bool directoryCreated = false;
    bool failed = false;
    DWORD failedCode = 0;
    utf_string failedText;
    for (const auto& result : results) {
        if (result.GetErrorCode() != 0) {
            failed = true;
            failedCode = static_cast<DWORD>(result.GetErrorCode());
            failedText = result.GetErrorMessage();
            continue;
        }
        const auto entry = result.GetEntry();
        const auto data = entry ? entry->GetData() : nullptr;
        if (!data) continue;
        const utf_string name = data->GetName();
        const bool isMessageFile = zv::string::iequal(name, kTaskPropertiesName);
        if (isMessageFile && recipient.empty()) {
            recipient = data->GetProperties().GetValue(amc::kKeyRecipientId);
        }
        YW_LOG_VERBOSE << ToString() << ", got data [" << name << "], size ["
                       << (isMessageFile && m_freedMessageFileLength >= 0
                               ? static_cast<std::uint64_t>(m_freedMessageFileLength)
                               : data->Length())
                       << "], plugin [" << recipient << "], message file flag ["
                       << (isMessageFile ? 1 : 0) << "]";
        if (isMessageFile) continue;

        message.GetFiles().push_back(data);
        se_exception_initializer saveGuard;
        try {
            if (!directoryCreated) {
                CreateMessageDirectory(directory);
                directoryCreated = true;
                context->SetDirectory(directory);
            }
            const auto holder = data->GetAsFile(
                (boost::filesystem::path(directory) / AttachmentFileName(name)).string());
            context->AddFile(holder);
            YW_LOG_VERBOSE << ToString() << ", message file [" << holder->GetFileName() << "]";
        }
        YW_GUARD_CATCH(saveGuard)
        if (saveGuard.size() != 0) {
            throw w32_exception(
                "Error processing message file [" + name + "] - " + saveGuard.GetErrorText(),
                saveGuard.GetErrorCode(0));
        }
    }
    results.clear();

    if (failed) {
        return MakeErrorResponse(message, failedCode, kProcessContext,
                                 "Incoming data was corrupted [" + failedText + "]");
    }
    std::list<utf_string> fileNames;
    for (const auto& holder : context->GetFiles()) fileNames.push_back(holder->GetFileName());
    ywAsyncRpcCommon::AddResultsToPropertyMap(message, amc::kPropFileNames, fileNames);
    return SubmitMessage(message);
}

AgentMessage_ptr_t AgentTaskHandlerBase::SubmitMessage(AgentMessage_t& message) {
    m_state.RouteMessage(message, true, true);
    return AgentMessage_ptr_t();
}

void AgentTaskHandlerBase::SubmitResponse(const AgentMessage_ptr_t& message) {
    if (message) m_state.RouteMessage(*message, true, false);
}
