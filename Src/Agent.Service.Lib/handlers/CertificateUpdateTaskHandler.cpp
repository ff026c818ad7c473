#include "Agent.Service.Lib/handlers/CertificateUpdateTaskHandler.h"

#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/handlers/HandlerSupport.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/data/DataExchange.h"
#include "AsyncRpcCommon/message/DeviceId.h"
#include "core/base/ControlCharacters.h"
#include "core/errors/ErrorText.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/text/rjson.h"
#include "zip/UnzipFile.h"

namespace amc = AgentMessageConstants;
namespace fs = boost::filesystem;
using ywAsyncRpcCommon::AgentMessage_t;
using MessageOrigin_t = ywAsyncRpcCommon::MessageOrigin_t;

namespace {

constexpr std::int32_t kNotFoundCode = 22;

// The device ID the update is kept under: the server session the message
// came in on, without its suffix. Anything else has none, which the store
// refuses.
utf_string CaDeviceId(const AgentMessage_t& request) {
    const MessageOrigin_t& origin = request.GetOrigin();
    if (origin.kind != MessageOrigin_t::Kind::Server) return utf_string();
    return ywAsyncRpcCommon::GetNoSuffixDeviceID(origin.senderDeviceId).first;
}

// A name from the request leads into the package only when it is relative,
// never climbs with "..", and holds no control character.
bool IsNameInPackage(const utf_string& name) {
    if (name.empty() || ywCore::HasControlCharacter(name)) return false;
    const fs::path path(name);
    if (path.has_root_directory() || path.has_root_name()) return false;
    for (const auto& component : path) {
        if (component == "..") return false;
    }
    return true;
}

// Returns when the named file was unpacked; otherwise throws code 2 with the
// joined path.
void VerifyFile(const fs::path& path, bool inPackage) {
    boost::system::error_code error;
    if (inPackage && fs::exists(fs::symlink_status(path, error))) return;
    const utf_string text = "File [" + path.string() + "] was not found in the package.";
    YW_LOG_WARN << text;
    throw w32_exception(text, 2);
}

}  // namespace

CertificateScratchFolder::CertificateScratchFolder(const fs::path& path) : m_path(path) {
    if (::mkdir(path.c_str(), 0700) == 0) {
        // The umask may have taken bits away, never added any; set it whole.
        ::chmod(path.c_str(), 0700);
    } else if (errno != EEXIST) {
        const int error = errno;
        throw w32_exception(
            "failed to create folder [" + path.string() + "], error [" + std::strerror(error) + "]",
            static_cast<DWORD>(error));
    }
}

CertificateScratchFolder::~CertificateScratchFolder() {
    // remove_all removes links themselves and never descends through them.
    boost::system::error_code error;
    fs::remove_all(m_path, error);
    if (error) {
        YW_LOG_WARN << "failed to remove folder [" << m_path.string() << "], error ["
                    << error.message() << "]";
    }
}

utf_string CertificateUpdateTaskHandler::GetMessageType() {
    return amc::kTypeAgentCertificateUpdate;
}

PendingCAUpdate_ptr_t CertificateUpdateTaskHandler::GetPendingCAUpdate() {
    return TaskExecuter::instance()->GetPendingCAUpdate();
}

fs::path CertificateUpdateTaskHandler::GetScratchRoot() {
    return zv::directories::GetProgramDirectory();
}

bool CertificateUpdateTaskHandler::GetResponseMessage(const AgentMessage_t& request,
                                                      AgentMessage_t& response,
                                                      ywCore::event_handle_t /*shutdownEvent*/) {
    zv::rjson document = zv::rjson::object();
    utf_string status = amc::kStatusValidResponse;
    std::int32_t errorCode = 0;
    utf_string errorText;

    se_exception_initializer guard;
    try {
        const utf_string caDeviceId = CaDeviceId(request);
        YW_LOG_VERBOSE << "CA device ID [" << caDeviceId << "], files ["
                       << request.GetFiles().size() << "]";
        if (request.GetFiles().empty()) {
            errorCode = kNotFoundCode;
            errorText = "Certificate was not found.";
        } else {
            const auto package =
                request.GetFiles().front()->GetAsFile(static_cast<const utf_char*>(nullptr));
            zvZip::UnzipFile unzip;
            const DWORD opened = unzip.Open(package->GetFileName());
            if (opened != 0) {
                std::ostringstream text;
                text << "unzip.Open() failed, rc [" << std::hex << opened << "]";
                errorCode = kNotFoundCode;
                errorText = text.str();
            } else {
                const CertificateScratchFolder scratch(GetScratchRoot() /
                                                       zv::uuid::ToText(zv::uuid::Generate()));
                const std::int64_t count = unzip.ExtractToDirectory(scratch.Path().string());
                if (count <= 0) {
                    errorCode = kNotFoundCode;
                    errorText = "Unzip failed, possible the package was empty";
                } else {
                    const zv::rjson json = zv::rjson::parse(request.GetMessageData());
                    const utf_string caName =
                        taskhandlers::MemberOf(json, "ca_filename").to_string();
                    const utf_string provisionName =
                        taskhandlers::MemberOf(json, "provision_cert_filename").to_string();
                    const fs::path caFile = scratch.Path() / caName;
                    const fs::path provisionFile = scratch.Path() / provisionName;
                    VerifyFile(caFile, IsNameInPackage(caName));
                    VerifyFile(provisionFile, IsNameInPackage(provisionName));
                    const PendingCAUpdate_ptr_t store = GetPendingCAUpdate();
                    if (!store) {
                        errorCode = kNotFoundCode;
                        errorText = "Certificate Update infrastructure was not loaded.";
                    } else {
                        store->Store(caDeviceId, caFile, provisionFile);
                        document = zv::rjson::object().add("file_count", std::to_string(count));
                    }
                }
            }
        }
    }
    YW_GUARD_CATCH(guard)

    if (guard.size() != 0) {
        errorCode = taskhandlers::SignedErrorCode(guard.GetErrorCode(0));
        errorText = guard.GetErrorText();
    }
    if (errorCode != 0) {
        YW_LOG_WARN << "failed, message [" << errorText << "], error code [0x" << std::hex
                    << static_cast<std::uint32_t>(errorCode) << std::dec << "]";
        document =
            zv::rjson::object().add(amc::kErrorCode, errorCode).add(amc::kErrorMessage, errorText);
        status = amc::kStatusErrorProcessingRequest;
    }
    const utf_string json = document.write();
    YW_LOG_VERBOSE << "JSON: " << json;
    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
    response.SetMessageData(json);
    response.SetResponseStatus(status);
    return true;
}
