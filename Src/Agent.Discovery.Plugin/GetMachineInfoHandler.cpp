// "GetMachineInfo": the server's query script, run with the shell as the
// program's own (reduced) user, and its standard output sent back as text.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstdint>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "Agent.Discovery.Plugin/JsonTextEscaper.h"
#include "Agent.Discovery.Plugin/Limits.h"
#include "Agent.Discovery.Plugin/MessageHandler.h"
#include "Agent.Discovery.Plugin/MessageText.h"
#include "Agent.Discovery.Plugin/ScratchFolder.h"
#include "Agent.Plugin.Client/Limits.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "AsyncRpcCommon/data/FileHolder.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/host/UniqueFd.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/process/ProcessPrivileges.h"
#include "core/settings/paths.h"
#include "core/text/JsonMembers.h"
#include "core/text/codecs.h"
#include "core/text/rjson.h"
#include "netsys/ProcessCreation.h"

namespace zvDiscovery {

namespace {
std::atomic<std::uint64_t> g_machineInfoOutputLimit{kMaxMachineInfoOutputBytes};
}  // namespace

std::uint64_t MachineInfoOutputLimit() {
    return g_machineInfoOutputLimit.load();
}

void SetMachineInfoOutputLimitForTests(std::uint64_t bytes) {
    g_machineInfoOutputLimit.store(bytes);
}

}  // namespace zvDiscovery

namespace {

constexpr char kMachineInfoName[] = "machine_info";
constexpr char kMachineInfoOutputName[] = "machine_info_output";
constexpr char kMachineInfoMissing[] = "machine_info is missing or wrong in GetMachineInfo message";
// Where the guard says the failure was caught.
constexpr char kGuardSite[] = "Src/Agent.Discovery.Plugin/GetMachineInfoHandler";
constexpr int kGuardLine = 180;
// A "Timeout" of 0 would start the script without waiting for it, and its
// output would then be read before it is written.
constexpr DWORD kZeroTimeoutMs = 300000;
constexpr DWORD kTimedOut = 110;
constexpr DWORD kTooLarge = 27;
constexpr DWORD kOwnerChangeFailed = 0xFFFFFFFF;
constexpr DWORD kNotARegularFile = 2;

// One shell word whatever the text holds: single quotes around it, each
// single quote inside closed, escaped and opened again.
std::string QuotedShellWord(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    return quoted;
}

// Each CR LF pair becomes a single LF; a lone CR stays.
void NormaliseLineEnds(std::string& text) {
    std::size_t out = 0;
    for (std::size_t in = 0; in < text.size(); ++in) {
        if (text[in] == '\r' && in + 1 < text.size() && text[in + 1] == '\n') continue;
        text[out++] = text[in];
    }
    text.resize(out);
}

// The script from the data's Base64 member; empty when there is none.
std::string ScriptFromData(const std::string& data) {
    if (data.empty()) return std::string();
    const zv::rjson root = zv::rjson::parse(data);
    if (!root.is_object()) throw zv::basic_exception<std::string>("Not an object");
    if (!root.has(kMachineInfoName)) return std::string();
    const std::string encoded = root.at(kMachineInfoName).to_string();
    const std::vector<unsigned char> bytes = ywCore::Base64Decode(encoded);
    return std::string(bytes.begin(), bytes.end());
}

// The owner change runs as root on a path the script could have replaced
// with a link: the file is opened without following links and changed
// through its descriptor, so nothing a link points to changes owner.
DWORD ChangeFileOwner(const utf_string& path, uid_t uid) {
    ywCore::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const int openError = fd ? 0 : errno;
    struct stat status {};
    const bool regular = fd && ::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode);
    if (!regular && (fd || openError == ENOENT || openError == ELOOP || openError == ENOTDIR)) {
        YW_LOG_WARN << "file not found [" << path << "]";
        return kNotARegularFile;
    }
    const int error =
        fd ? (::fchown(fd.get(), uid, static_cast<gid_t>(-1)) == 0 ? 0 : errno) : openError;
    if (error != 0) {
        YW_LOG_ERROR << "failed to change file owner of [" << path << "] to [" << uid
                     << "], error [" << std::system_category().message(error) << "]";
        return kOwnerChangeFailed;
    }
    YW_LOG_VERBOSE << "changed file owner of [" << path << "] to [" << uid << "]";
    return 0;
}

constexpr char kAnswerHead[] = "{\"machine_info\":\"";
constexpr char kAnswerTail[] = "\",\"errorCode\":0,\"errorMessage\":\"\"}";
constexpr std::size_t kReadChunkBytes = 1024 * 1024;

std::string AnswerTooLargeText() {
    return "machine info answer exceeds the limit of [" +
           std::to_string(ZorvikAgentPluginClientImpl::SentMessageLimit()) + "] bytes";
}

// The first `length` bytes of the file, in pieces, through the escaper.
template <class Sink>
void EscapeFile(ywAsyncRpcCommon::CFileData& file, std::uint64_t length,
                zvDiscovery::JsonTextEscaper<Sink>& escaper) {
    ywAsyncRpcCommon::byte_vector_t chunk;
    for (std::uint64_t at = 0; at < length;) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunkBytes, length - at));
        file.Read(at, want, chunk);
        if (chunk.empty()) break;
        escaper.Add(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        at += chunk.size();
    }
    escaper.Finish();
}

// The success answer with the output file as its "machine_info" text. The
// output is measured as it will be written (escaped, invalid UTF-8
// replaced) before anything is held, and written once at that size: an
// answer that a message could not carry fails with 27 without being made.
std::string SuccessAnswer(const utf_string& outputPath, std::uint64_t& length) {
    ywAsyncRpcCommon::CFileData file(outputPath, ywAsyncRpcCommon::CFileData::OpenExisting, 0, 0);
    length = file.Length();
    const std::uint64_t outputLimit = zvDiscovery::MachineInfoOutputLimit();
    if (length > outputLimit) {
        throw w32_exception(
            "machine info output exceeds the limit of [" + std::to_string(outputLimit) + "] bytes",
            kTooLarge);
    }
    std::uint64_t escaped = 0;
    const auto count = [&escaped](const char*, std::size_t size) { escaped += size; };
    zvDiscovery::JsonTextEscaper<decltype(count)> counter(count);
    EscapeFile(file, length, counter);
    const std::uint64_t size = sizeof(kAnswerHead) - 1 + escaped + sizeof(kAnswerTail) - 1;
    const std::uint64_t answerLimit = ZorvikAgentPluginClientImpl::SentMessageLimit();
    if (size > answerLimit) throw w32_exception(AnswerTooLargeText(), kTooLarge);

    std::string answer;
    answer.reserve(static_cast<std::size_t>(size));
    answer += kAnswerHead;
    const auto append = [&answer](const char* data, std::size_t n) { answer.append(data, n); };
    zvDiscovery::JsonTextEscaper<decltype(append)> writer(append);
    EscapeFile(file, length, writer);
    answer += kAnswerTail;
    // A script's leftover child may have written on in between.
    if (answer.size() > answerLimit) throw w32_exception(AnswerTooLargeText(), kTooLarge);
    return answer;
}

// The start of the output text as the answer holds it.
std::string LoggedPart(const std::string& answer) {
    const std::size_t head = sizeof(kAnswerHead) - 1;
    const std::size_t text = answer.size() - head - (sizeof(kAnswerTail) - 1);
    return zvDiscovery::LoggedText(std::string_view(answer).substr(head, text));
}

}  // namespace

bool MessageHandler::HandleGetMachineInfo(zv::agent::MessagePtr message) const {
    // A response asks for nothing: no script runs for it.
    if (message->IsResponse()) return false;
    std::string answer;
    se_exception_initializer guard;
    try {
        std::string script = ScriptFromData(zvDiscovery::MessageDataOf(*message));
        if (script.empty()) {
            for (const auto& file : message->GetFiles()) {
                const std::string name = file.GetFileName();
                YW_LOG_VERBOSE << "attached file [" << name << "]";
                if (boost::filesystem::path(name).filename().string() != kMachineInfoName) {
                    continue;
                }
                YW_LOG_VERBOSE << "found machine_info, processing...";
                std::string content;
                if (ywCore::ReadFileAsString(name, content)) script = std::move(content);
                break;
            }
        }
        if (script.empty()) {
            YW_LOG_ERROR << kMachineInfoMissing;
            throw std::runtime_error(kMachineInfoMissing);
        }
        NormaliseLineEnds(script);

        // In the program's own folder, which its next start sweeps should
        // this run be killed before its holders delete them.
        const utf_string folder = zvDiscovery::ScratchFolder();
        const utf_string scriptPath = ywAsyncRpcCommon::MakeTempFilePath(
            folder + "/" + kMachineInfoName, ywAsyncRpcCommon::CFileData::TempBesideName);
        const utf_string outputPath = ywAsyncRpcCommon::MakeTempFilePath(
            folder + "/" + kMachineInfoOutputName, ywAsyncRpcCommon::CFileData::TempBesideName);
        const ywAsyncRpcCommon::FileHolder_t scriptHolder(scriptPath, true);
        const ywAsyncRpcCommon::FileHolder_t outputHolder(outputPath, true);

        ywAsyncRpcCommon::CFileData scriptFile(scriptPath,
                                               ywAsyncRpcCommon::CFileData::CreateNew |
                                                   ywAsyncRpcCommon::CFileData::KeepName |
                                                   ywAsyncRpcCommon::CFileData::DeleteOnClose,
                                               0, 0);
        scriptFile.Write(0, reinterpret_cast<const BYTE*>(script.data()), script.size());
        scriptFile.Flush();
        YW_LOG_VERBOSE << "obtained machine_info context, length[" << script.size()
                       << "], saved to [" << scriptPath << "]";
        if (!boost::filesystem::exists(scriptPath)) {
            const std::string text = "file [" + scriptPath + "] is missing.";
            YW_LOG_ERROR << text;
            throw std::runtime_error(text);
        }

        const std::string command =
            "sh " + QuotedShellWord(scriptPath) + " -json > " + QuotedShellWord(outputPath);
        YW_LOG_VERBOSE << "query machine_info with command [" << command << "]";
        const DWORD seconds = message->GetTimeout();
        const DWORD timeoutMs =
            seconds == 0 ? kZeroTimeoutMs
                         : ywAsyncRpcCommon::SecondsToTimeoutMs(static_cast<double>(seconds));
        // The program's stop ends the script and whatever it started. It
        // runs in the folder the program was started in.
        const DWORD result = ywnetsys::ExecuteShellCommand(
            command, timeoutMs, zv::directories::GetChildWorkingDirectory("."), false,
            m_shutdownEvent);
        YW_LOG_VERBOSE << "exec status[" << result << "]";
        if (result == kTimedOut) {
            const std::string text = "timeout [" + std::to_string(timeoutMs) + "] expired.";
            YW_LOG_ERROR << text;
            throw std::runtime_error(text);
        }
        if (result != 0) {
            // A death by signal comes back as the negated signal number.
            const std::string text = "script exited with status [" +
                                     std::to_string(static_cast<std::int64_t>(result)) + "]";
            YW_LOG_ERROR << text;
            throw std::runtime_error(text);
        }

        if (!boost::filesystem::exists(outputPath)) {
            const std::string text = "file [" + outputPath + "] is missing.";
            YW_LOG_ERROR << text;
            throw std::runtime_error(text);
        }
        std::uint64_t length = 0;
        answer = SuccessAnswer(outputPath, length);
        YW_LOG_VERBOSE << "read [" << length << "] from [" << outputPath << "], machine_info JSON ["
                       << LoggedPart(answer) << "]";
        scriptFile.Close();

        // The output file is handed to the user the program started as; the
        // owner change needs root for as long as it takes.
        const uid_t realUid =
            ywCore::ProcessPrivileges::instance()->GetEffectiveUIDChanger()->GetOriginalUid();
        ywCore::EffectiveUIDChanger elevation(realUid, 0, true);
        YW_LOG_VERBOSE << "elevating privileges to proceed with files cleanup";
        elevation.elevate();
        const DWORD ownerStatus = ChangeFileOwner(outputPath, realUid);
        YW_LOG_VERBOSE << "changing file [" << outputPath << "] ownership to UID [" << realUid
                       << "], status [" << ownerStatus << "]";
    } catch (...) {
        guard.HandleCurrentException(kGuardSite, kGuardLine);
    }

    if (guard.size() != 0) {
        const DWORD code = guard.GetErrorCode(0);
        const std::string text = guard.get_exception_info(0).message;
        std::ostringstream hex;
        hex << std::hex << code;
        YW_LOG_ERROR << "failed, message [" << text << "], error code [0x" << hex.str() << "]";
        SendMachineInfoError(message, code, text);
        return true;
    }
    auto response = m_plugin.CreateResponse(message);
    response->SetMessageData(std::move(answer));
    try {
        // Passed on, not kept: the send takes the answer over without a copy.
        SendMessage(std::move(response));
    } catch (const w32_exception& e) {
        // Too large to travel: the request still gets its (error) answer.
        if (e.GetErrorCode() != kTooLarge) throw;
        YW_LOG_ERROR << "the answer cannot be sent: " << e.what();
        SendMachineInfoError(message, kTooLarge, AnswerTooLargeText());
    }
    // The answer, an error answer too, is the one answer to the request.
    return true;
}

void MessageHandler::SendMachineInfoError(const zv::agent::MessagePtr& request, DWORD code,
                                          const std::string& text) const {
    zv::rjson answer = zv::rjson::object();
    answer.add("machine_info", "")
        .add("errorCode", static_cast<std::int32_t>(static_cast<std::uint32_t>(code)))
        .add("errorMessage", text);
    auto response = m_plugin.CreateResponse(request);
    response->SetMessageData(ywCore::JsonToString(answer));
    SendMessage(response);
}
