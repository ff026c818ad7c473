#include "Agent.Service.Lib/handlers/CollectDiagnosticsTaskHandler.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/handlers/CollectPluginDiagnosticsTaskHandler.h"
#include "Agent.Service.Lib/handlers/ConfigTemplateFile.h"
#include "Agent.Service.Lib/handlers/HandlerSupport.h"
#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "Agent.Service.Lib/routing/AgentNotifications.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/config/ConfigSecrets.h"
#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "AsyncRpcCommon/data/FileHolder.h"
#include "AsyncRpcCommon/data/MessageFiles.h"
#include "AsyncRpcCommon/message/MessageResponseQueue.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/message/TimeText.h"
#include "core/errors/ErrorText.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/host/UniqueFd.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/settings/fileutils.h"
#include "core/settings/paths.h"
#include "core/text/rjson.h"
#include "core/threading/Stopwatch.h"
#include "zip/ZipFile.h"

namespace amc = AgentMessageConstants;
namespace fs = boost::filesystem;
using ywAsyncRpcCommon::AgentMessage_t;
using MessageOrigin_t = ywAsyncRpcCommon::MessageOrigin_t;

namespace {

constexpr const char* kPluginsPrefix = "agentPlugins";
constexpr const char* kConfigPrefix = "agentConfig";
constexpr const char* kAgentLabel = "agent";
constexpr const char* kUpdateServiceLabel = "ruzazerez.update";
constexpr const char* kManifestSuffix = ".Agent.plugin";
// The fixed number the add failure of a named file is reported with.
constexpr int kZipAppendFailure = 34;
// The pause before waiting again after a wait that failed outright.
constexpr auto kFailedWaitPause = std::chrono::milliseconds(10);

using Filter_t = std::set<utf_string, zv::string::lessiPred>;

bool IsYes(const utf_string& text) {
    return boost::algorithm::iequals(text, "true") || boost::algorithm::iequals(text, "yes") ||
           text == "1";
}

// Whether the file system reports nothing under the path (links followed);
// any other failure reading the status throws.
bool IsMissing(const utf_string& path) {
    boost::system::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_not_found) return true;
    if (error) throw fs::filesystem_error("status", path, error);
    return false;
}

// A plug-in's answer flag: a boolean, an integer not 0, or a text "true",
// "yes" or "1"; anything else is false.
bool DeleteFlagOf(const zv::rjson& value) {
    if (value.is_bool()) return value.to_bool();
    if (value.is_string()) return IsYes(value.to_string());
    if (value.is_number()) {
        try {
            return value.to_number<std::int64_t>() != 0;
        } catch (const std::invalid_argument&) {
        }
        try {
            return value.to_number<std::uint64_t>() != 0;
        } catch (const std::invalid_argument&) {
        }
    }
    return false;
}

// The number of elements of an answer's "files": an array's or an object's;
// null has none, any other value counts as one.
std::size_t ElementCount(const zv::rjson& files) {
    if (files.is_null()) return 0;
    if (files.is_array()) return files.size();
    if (files.is_object()) return files.to_map([](const zv::rjson&) { return 0; }).size();
    return 1;
}

// The directory of the path below the zip root, compared without regard to
// case; empty when the path lies directly in the root or outside it.
utf_string RelativeDirectory(const utf_string& path, const utf_string& zipRoot) {
    if (zipRoot.empty() || path.size() < zipRoot.size() ||
        !boost::algorithm::iequals(path.substr(0, zipRoot.size()), zipRoot)) {
        return utf_string();
    }
    const utf_string parent = fs::path(path).parent_path().string();
    if (parent.size() <= zipRoot.size()) return utf_string();
    utf_string relative = parent.substr(zipRoot.size());
    if (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    return relative;
}

// Only the server and the agent itself may ask: the decision rests on where
// the message really came from, not on the endpoint and sender it names.
void CheckOrigin(const AgentMessage_t& request) {
    const MessageOrigin_t& origin = request.GetOrigin();
    if (origin.kind != MessageOrigin_t::Kind::Plugin) return;
    const utf_string text = "Source [" + request.GetSourceEndpointId() + "] and Sender [" +
                            origin.pluginId + "] are not allowed for this message.";
    YW_LOG_ERROR << text;
    throw w32_exception(text, 22);
}

AgentMessage_t DiagnosticMessage(const utf_string& deviceId, const utf_string& pluginId) {
    return NewAgentMessage(deviceId, deviceId, pluginId, amc::kTypeCollectPluginDiagnostics,
                           amc::kDefaultMessageTimeout, "{}");
}

// A file a plug-in named, as checked: its real path and the descriptor of
// the file found there. When asked, the file is deleted as it goes, but only
// while its name still leads to that very file.
struct CheckedFile_t {
    utf_string path;
    ywCore::UniqueFd fd;
    bool deleteWhenDone = false;

    CheckedFile_t() = default;
    CheckedFile_t(const CheckedFile_t&) = delete;
    CheckedFile_t& operator=(const CheckedFile_t&) = delete;
    ~CheckedFile_t() {
        if (deleteWhenDone && fd) Remove();
    }

    // The checked file itself, opened again through the descriptor rather
    // than by its name.
    utf_string DescriptorPath() const { return "/proc/self/fd/" + std::to_string(fd.get()); }

    void Remove() const {
        struct stat file {};
        struct stat named {};
        const fs::path name(path);
        const utf_string leaf = name.filename().string();
        ywCore::UniqueFd folder(
            ::open(name.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (::fstat(fd.get(), &file) != 0 || !folder ||
            ::fstatat(folder.get(), leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_dev != file.st_dev || named.st_ino != file.st_ino) {
            YW_LOG_WARN << "file [" << path << "] changed after it was checked, not deleted";
            return;
        }
        if (::unlinkat(folder.get(), leaf.c_str(), 0) != 0) {
            YW_LOG_WARN << "file [" << path << "] could not be deleted, error: " << errno;
        }
    }
};

// A plug-in asked for files: its waiter, kept registered by the cleaner.
struct Pending_t {
    std::shared_ptr<PluginWaitableEvent> event;
    std::shared_ptr<ywAsyncRpcCommon::WaitableEventCleaner_t> cleaner;
};

}  // namespace

namespace diagnostics {

DWORD ZipAppend(zvZip::ZipFile& archive, const utf_string& prefix, const utf_string& file,
                const utf_string& label) {
    if (IsMissing(file)) {
        YW_LOG_WARN << "plugin [" << label << "], file [" << file << "] does not exist";
        return 2;
    }
    YW_LOG_VERBOSE << "Zipping plugin [" << label << "] file [" << file << "], prefix [" << prefix
                   << "]";
    archive.SetPathPrefix(prefix);
    archive.SetKeepPath(false);
    archive.SetAppendFromDir(utf_string());
    if (archive.AppendFileOrDir(file) != 0) {
        YW_LOG_WARN << "failed to Zip: plugin [" << label << "], file [" << file
                    << "], error: " << kZipAppendFailure;
    }
    return 0;
}

DWORD ZipAppendConfig(zvZip::ZipFile& archive, const utf_string& prefix, const utf_string& file,
                      const utf_string& label) {
    if (IsMissing(file)) {
        YW_LOG_WARN << "plugin [" << label << "], file [" << file << "] does not exist";
        return 2;
    }
    ywAsyncRpcCommon::CMapXml document;
    if (!ywAsyncRpcCommon::ProcessConfigBase::LoadConfigFile(file, document)) {
        YW_LOG_WARN << "config file [" << file << "] could not be read, not archived";
        return 0;
    }
    ywAsyncRpcCommon::CensorConfigSecrets(document.GetTree());
    YW_LOG_VERBOSE << "Zipping plugin [" << label << "] file [" << file << "], prefix [" << prefix
                   << "]";
    // The censored copy is a secret file of its own while it exists.
    ConfigTemplateFile copy;
    copy.Write(document);
    const utf_string name = prefix + "/" + fs::path(file).filename().string();
    if (archive.AddFile(copy.GetFileName(), name) != 0) {
        YW_LOG_WARN << "failed to Zip: plugin [" << label << "], file [" << file
                    << "], error: " << kZipAppendFailure;
    }
    return 0;
}

void CheckAddFolder(LogFolders_t& folders, const utf_string& label, const utf_string& folder) {
    if (folder.empty()) {
        YW_LOG_VERBOSE << "skipping plugin [" << label << "], log folder empty";
        return;
    }
    if (folders.count(folder) != 0) {
        YW_LOG_VERBOSE << "skipping plugin [" << label << "], log folder [" << folder
                       << "] already included";
        return;
    }
    folders.emplace(folder, label);
    YW_LOG_VERBOSE << "including plugin [" << label << "] log folder [" << folder << "]";
}

void ZipAppendLogFolder(zvZip::ZipFile& archive, const utf_string& label,
                        const utf_string& folder) {
    if (IsMissing(folder)) {
        YW_LOG_VERBOSE << "pluginId [" << label << "], log folder [" << folder
                       << "] does not exist";
        return;
    }
    YW_LOG_VERBOSE << "pluginId [" << label << "], zipping log folder [" << folder << "]";
    // A link in a log folder could name any file of the host: links are
    // neither followed nor entered.
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        const fs::path& path = it->path();
        const fs::file_status status = fs::symlink_status(path);
        if (fs::is_symlink(status)) {
            YW_LOG_VERBOSE << "pluginId [" << label << "], link skipped [" << path.string() << "]";
            continue;
        }
        if (!fs::is_regular_file(status)) continue;
        archive.SetPathPrefix(label);
        archive.SetKeepPath(false);
        archive.SetAppendFromDir(folder);
        if (archive.AppendFileOrDir(path.string()) != 0) {
            std::ostringstream quoted;
            quoted << std::quoted(path.string(), '"', '&');
            YW_LOG_WARN << "failed to Zip: plugin [" << label << "], file [" << quoted.str()
                        << "], error: " << 0;
        }
    }
}

void ProcessPluginResponse(zvZip::ZipFile& archive, const AgentMessage_t& answer,
                           const utf_string& pluginId, const utf_string& archivePath,
                           const utf_string& zipRoot, const std::vector<utf_string>& roots) {
    if (!answer.IsValidResponse()) {
        YW_LOG_INFO << "plugin [" << pluginId
                    << "] response is not valid: " << answer.ToString(false);
        return;
    }
    const utf_string data = answer.GetMessageData();
    if (data.empty()) {
        YW_LOG_WARN << "plugin [" << pluginId
                    << "] response contains invalid data: " << answer.ToString(false);
        return;
    }
    const zv::rjson json = zv::rjson::parse(data);
    if (!json.is_object() || json.to_map([](const zv::rjson&) { return 0; }).empty()) {
        YW_LOG_WARN << "plugin [" << pluginId
                    << "] response JSON is unknown: " << answer.ToString(false);
        return;
    }
    const zv::rjson files = taskhandlers::MemberOf(json, "files");
    const std::size_t count = ElementCount(files);
    if (count == 0) {
        YW_LOG_WARN << "plugin [" << pluginId
                    << "] response does not contain files data: " << answer.ToString(false);
        return;
    }
    YW_LOG_VERBOSE << "plugin [" << pluginId << "] response contains [" << count << "] files";
    if (!files.is_array()) throw zv::basic_exception<std::string>("Not an array");

    for (std::size_t index = 0; index < files.size(); ++index) {
        se_exception_initializer guard;
        try {
            const zv::rjson element = files.element(index);
            const utf_string path = element.at("path").to_string();
            const bool deleteWhenDone = DeleteFlagOf(element.at("deleteWhenDone"));
            YW_LOG_VERBOSE << "plugin [" << pluginId << "], sender [" << answer.GetSenderId()
                           << "], file [" << path << "], delete flag [" << (deleteWhenDone ? 1 : 0)
                           << "]";
            // A plug-in may hand over, and have deleted, only files of its
            // own folders: the name is resolved, and a link, a folder or
            // anything outside them is left alone.
            // The plug-in keeps running meanwhile: what is archived and
            // deleted is the file checked, never what its name (or a folder
            // on its way) may have been turned into since.
            CheckedFile_t checked;
            if (ywAsyncRpcCommon::CheckMessageFile(path, roots, checked.path, &checked.fd) !=
                ywAsyncRpcCommon::MessageFileCheck_t::Allowed) {
                YW_LOG_WARN << "plugin [" << pluginId << "], file [" << path
                            << "] is outside the plugin's folders, skipped";
                continue;
            }
            // The archive lies in the temporary folder too: put into itself
            // it would grow as it is read, deleted there would be no answer.
            if (ywCore::IsSameFile(checked.DescriptorPath(), archivePath)) {
                YW_LOG_WARN << "plugin [" << pluginId << "], file [" << path
                            << "] is the archive itself, skipped";
                continue;
            }
            checked.deleteWhenDone = deleteWhenDone;
            const utf_string relative = RelativeDirectory(checked.path, zipRoot);
            utf_string prefix = utf_string(kPluginsPrefix) + "/" + pluginId;
            if (!relative.empty()) prefix += "/" + relative;
            const utf_string& label = answer.GetSenderId();
            YW_LOG_VERBOSE << "Zipping plugin [" << label << "] file [" << checked.path
                           << "], prefix [" << prefix << "]";
            const utf_string name = prefix + "/" + fs::path(checked.path).filename().string();
            if (archive.AddFile(checked.DescriptorPath(), name) != 0) {
                YW_LOG_WARN << "failed to Zip: plugin [" << label << "], file [" << checked.path
                            << "], error: " << kZipAppendFailure;
            }
        }
        YW_GUARD_CATCH(guard)
    }
}

}  // namespace diagnostics

CollectDiagnosticsTaskHandler::CollectDiagnosticsTaskHandler(DWORD budgetMs)
    : m_budgetMs(budgetMs) {}

utf_string CollectDiagnosticsTaskHandler::GetMessageType() {
    return amc::kTypeCollectDiagnostics;
}

WorkerProcessManager& CollectDiagnosticsTaskHandler::GetWorkerProcessManager() {
    return TaskExecuter::instance()->GetWorkerProcessManager();
}

void CollectDiagnosticsTaskHandler::SubmitPluginMessage(AgentMessage_t& message) {
    TaskExecuter::instance()->RouteMessage(message, false, false);
}

ywCore::event_handle_t CollectDiagnosticsTaskHandler::GetShutdownEvent() {
    return TaskExecuter::instance()->GetShutdownEvent();
}

bool CollectDiagnosticsTaskHandler::GetResponseMessage(const AgentMessage_t& request,
                                                       AgentMessage_t& response,
                                                       ywCore::event_handle_t /*shutdownEvent*/) {
    const utf_string data = taskhandlers::BeginAnswer(request, response);
    TaskExecuter& executer = *TaskExecuter::instance();
    WorkerProcessManager& plugins = GetWorkerProcessManager();
    const WorkerProcessManager::PluginIdSet_t pluginIds = plugins.CollectPluginIds(false);
    CheckOrigin(request);

    se_exception_initializer guard;
    try {
        Filter_t filter;
        const zv::rjson json = zv::rjson::parse(data);
        if (json.is_object() && json.has("pluginId")) {
            const zv::rjson ids = json.at("pluginId");
            if (ids.is_array()) {
                for (const auto& id : ids.to_vector()) filter.insert(id);
            } else {
                filter.insert(ids.to_string());
            }
        }

        const utf_string logs = zv::directories::GetAgentLogsDirectory();
        const utf_string zipRoot = fs::path(logs).parent_path().string();
        YW_LOG_VERBOSE << "Zip root [" << zipRoot << "], agent logs [" << logs << "]";
        // Plug-in files are compared with the real path of the root.
        boost::system::error_code rootError;
        const fs::path realRoot = fs::canonical(zipRoot, rootError);
        const utf_string comparedRoot = rootError ? zipRoot : realRoot.string();

        const utf_string path = ywAsyncRpcCommon::MakeTempFilePath("Agent_Diags", 0);
        ywAsyncRpcCommon::FileHolder_t holder(path, true);
        YW_LOG_VERBOSE << "Zip file name [" << path << "]";
        zvZip::ZipFile archive(zvZip::Append | zvZip::BestCompression);
        const DWORD opened = archive.Open(path);
        if (opened != 0) {
            const utf_string text =
                utf_string(__PRETTY_FUNCTION__) + " - failed to openzip file [" + path + "]";
            YW_LOG_ERROR << text;
            throw w32_exception(text, opened);
        }

        diagnostics::LogFolders_t folders;
        std::map<utf_string, std::vector<utf_string>, zv::string::lessiPred> roots;
        std::vector<Pending_t> pending;
        const utf_string deviceId = executer.DeviceID();
        const utf_string temp = zv::directories::GetTempDirectory();
        for (const auto& id : pluginIds) {
            if (!filter.empty() && filter.count(id) == 0) continue;
            se_exception_initializer pluginGuard;
            try {
                const PluginManifest_t manifest = plugins.GetPluginInfo(id);
                const utf_string folder =
                    ywCore::ResolvePath(manifest.logsFolder, ywCore::GetWellknownPaths(), false);
                std::vector<utf_string>& own = roots[id];
                own.push_back(fs::path(plugins.GetPluginExecutablePath(id)).parent_path().string());
                own.push_back(temp);
                if (!folder.empty() && !WorkerProcessManager::IsAllowedLogFolder(folder)) {
                    YW_LOG_WARN << "plugin [" << id << "], log folder [" << folder
                                << "] is not allowed, skipped";
                } else {
                    diagnostics::CheckAddFolder(folders, id, folder);
                    if (!folder.empty()) own.push_back(folder);
                }

                if (!IsYes(manifest.diagnosticMessage) ||
                    !plugins.GetWpcByName(id)->HasWorkerProcessProxy()) {
                    YW_LOG_VERBOSE << "pluginId [" << id << "], skipped plugin diagnostic message";
                    continue;
                }
                AgentMessage_t message = DiagnosticMessage(deviceId, id);
                Pending_t entry;
                entry.event = std::make_shared<PluginWaitableEvent>(message.GetMessageId(), id);
                entry.cleaner = std::make_shared<ywAsyncRpcCommon::WaitableEventCleaner_t>(
                    executer.GetResponseQueuePtr(), entry.event, true);
                YW_LOG_VERBOSE << "pluginId [" << id
                               << "], sending diagnostic message: " << message.ToString(false);
                SubmitPluginMessage(message);
                pending.push_back(std::move(entry));
            }
            YW_GUARD_CATCH(pluginGuard)
            if (pluginGuard.size() != 0) {
                YW_LOG_WARN << "failed to process plugin [" << id
                            << "], error: " << pluginGuard.GetErrorText();
            }
        }

        ywCore::CountdownTimer_t countdown(m_budgetMs);
        const bool agentService = filter.empty() || filter.count(amc::kRecipientAgentService) != 0;
        const bool discovery = filter.empty() || filter.count(amc::kRecipientDiscovery) != 0;
        const bool jobEngine = filter.empty() || filter.count(amc::kRecipientJobEngine) != 0;
        if (!agentService && !discovery && !jobEngine) {
            YW_LOG_VERBOSE << "[" << amc::kRecipientAgentService << "], ["
                           << amc::kRecipientDiscovery << "] log files were not requested.";
        } else {
            for (fs::directory_iterator it(executer.GetPluginsDirectory()), end; it != end; ++it) {
                const utf_string name = it->path().filename().string();
                if (boost::algorithm::iends_with(name, kManifestSuffix)) {
                    diagnostics::ZipAppend(archive, kPluginsPrefix, it->path().string(), name);
                }
            }
            if (agentService) {
                diagnostics::ZipAppendConfig(archive, kConfigPrefix, executer.GetConfigName(),
                                             amc::kRecipientAgentService);
            }
            // A system plug-in that is not installed has no configuration
            // file to name.
            const auto pluginConfig = [&plugins](const utf_string& id) {
                bool enabled = false;
                return plugins.IsPluginRegistered(id, enabled)
                           ? plugins.GetPluginExecutablePath(id) +
                                 ywAsyncRpcCommon::ProcessConfigBase::GetConfigExtension()
                           : utf_string();
            };
            if (discovery) {
                diagnostics::ZipAppendConfig(archive, kConfigPrefix,
                                             pluginConfig(amc::kRecipientDiscovery),
                                             amc::kRecipientDiscovery);
            }
            if (jobEngine) {
                diagnostics::ZipAppendConfig(archive, kConfigPrefix,
                                             pluginConfig(amc::kRecipientJobEngine),
                                             amc::kRecipientJobEngine);
            }
            diagnostics::CheckAddFolder(folders, kAgentLabel, logs);
        }
        diagnostics::CheckAddFolder(folders, kUpdateServiceLabel,
                                    zv::directories::GetUpdateServiceLogsDirectory());

        const ywCore::event_handle_t shutdown = GetShutdownEvent();
        while (!pending.empty()) {
            std::vector<ywCore::event_handle_t> handles{shutdown};
            for (const auto& entry : pending) handles.push_back(entry.event->GetEventHandle());
            const DWORD remaining = countdown.GetRemainingMs(0);
            YW_LOG_VERBOSE << "waiting for plugin responses, events count [" << handles.size()
                           << "], EventCleaners count [" << pending.size() << "], timeout ["
                           << remaining << "] ms";
            const DWORD result = ywCore::WaitForMultipleEvents(static_cast<DWORD>(handles.size()),
                                                               handles.data(), false, remaining);
            if (result == 0) {
                YW_LOG_WARN << "Shutdown initiated";
                throw w32_exception("Shutdown initiated", 6);
            }
            for (auto it = pending.begin(); it != pending.end();) {
                if (!it->event->IsSignalled()) {
                    ++it;
                    continue;
                }
                const AgentMessage_t answer = it->event->GetResponse();
                const utf_string id = PluginWaitableEvent::PluginIdOf(*it->event);
                it = pending.erase(it);
                se_exception_initializer answerGuard;
                try {
                    diagnostics::ProcessPluginResponse(archive, answer, id, path, comparedRoot,
                                                       roots[id]);
                }
                YW_GUARD_CATCH(answerGuard)
                if (answerGuard.size() != 0) {
                    YW_LOG_WARN << "failed to process plugin [" << id << "] response ["
                                << answer.ToString(false)
                                << "], error: " << answerGuard.GetErrorText();
                }
            }
            const bool failed = result >= handles.size() && result != WAIT_TIMEOUT;
            if (failed) {
                // An event that lost its other owners fails every wait: poll
                // until the budget is spent, pausing in between.
                if (shutdown && ywCore::WaitForSingleEvent(shutdown, 0) == 0) {
                    YW_LOG_WARN << "Shutdown initiated";
                    throw w32_exception("Shutdown initiated", 6);
                }
                if (!pending.empty() && countdown.GetRemainingMs(0) != 0) {
                    std::this_thread::sleep_for(kFailedWaitPause);
                    continue;
                }
            } else if (result != WAIT_TIMEOUT) {
                continue;
            }
            if (!pending.empty()) {
                YW_LOG_WARN << "timeout, no [" << pending.size() << "] plugin(s) responses";
            }
            break;
        }

        for (const auto& entry : folders) {
            diagnostics::ZipAppendLogFolder(archive, entry.second, entry.first);
        }
        const DWORD closed = archive.Close();
        if (closed != 0) {
            YW_LOG_WARN << "failed to write Zip file [" << path << "], error: " << closed;
        }
        auto file = std::make_shared<ywAsyncRpcCommon::CFileData>(
            path,
            ywAsyncRpcCommon::CFileData::OpenExisting | ywAsyncRpcCommon::CFileData::DeleteOnClose,
            0, 1);
        holder.SetDeleteOnClose(false);
        response.GetFiles().push_back(file);
    }
    YW_GUARD_CATCH(guard)

    std::int32_t errorCode = 0;
    utf_string errorMessage;
    if (guard.size() != 0) {
        errorCode = taskhandlers::SignedErrorCode(guard.GetErrorCode(0));
        errorMessage = guard.GetErrorText();
    }
    taskhandlers::SetErrorCodeAnswer(response, errorCode, errorMessage, amc::kStatusValidResponse);
    YW_LOG_VERBOSE << "response message: " << response.ToString(false);
    return true;
}
