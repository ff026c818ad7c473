#pragma once
// "CollectDiagnostics": one ZIP archive, attached to the answer, with the
// files the plug-ins name when asked ("CollectPluginDiagnostics"), the
// plug-in manifests, the configuration files of the agent and of its two
// system plug-ins (secret values censored), and the log folders of the
// agent, of its update service and of every plug-in. "pluginId" narrows the
// collection to some plug-ins and parts. The answer is always
// {"errorCode", "errorMessage"}.
#include <map>
#include <vector>

#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"
#include "core/base/types.h"
#include "core/text/lessiPred.h"

class WorkerProcessManager;
namespace zvZip {
class ZipFile;
}

class CollectDiagnosticsTaskHandler : public IAgentTaskHandler {
public:
    // How long the plug-ins' answers are awaited, the sending and the
    // configuration and manifest files included.
    static constexpr DWORD kDefaultBudgetMs = 120000;

    explicit CollectDiagnosticsTaskHandler(DWORD budgetMs = kDefaultBudgetMs);

    utf_string GetMessageType() override;
    // Answers of plug-ins reach the collection through the response queue.
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    // Always answers (true); a request from one of the agent's own plug-ins
    // throws w32_exception 22 instead. The collection waits on the agent's
    // shutdown event, not on the argument.
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;

protected:
    // The plug-ins asked and visited; the agent's own by default.
    virtual WorkerProcessManager& GetWorkerProcessManager();
    // Hands a "CollectPluginDiagnostics" message to the router.
    virtual void SubmitPluginMessage(ywAsyncRpcCommon::AgentMessage_t& message);
    // The event that ends the wait for the plug-ins: the agent's shutdown.
    virtual ywCore::event_handle_t GetShutdownEvent();

private:
    const DWORD m_budgetMs;
};

// The routines of one collection, open to tests.
namespace diagnostics {

// Log folders and the label whose folder each is; the first label
// registered for a folder (compared without regard to case) keeps it.
using LogFolders_t = std::map<utf_string, utf_string, zv::string::lessiPred>;

// Adds one file under the prefix (its file name below it): 2 when the file
// does not exist, otherwise 0, also when adding failed (a warning). The label
// names the file's owner in the log.
DWORD ZipAppend(zvZip::ZipFile& archive, const utf_string& prefix, const utf_string& file,
                const utf_string& label);
// Adds a configuration file under the prefix by its own name, as a copy in
// which every secret value reads "*censored*". 2 when the file does not
// exist, otherwise 0; a file that cannot be read as configuration is left
// out with a warning.
DWORD ZipAppendConfig(zvZip::ZipFile& archive, const utf_string& prefix, const utf_string& file,
                      const utf_string& label);
// Registers a log folder; an empty one is not registered.
void CheckAddFolder(LogFolders_t& folders, const utf_string& label, const utf_string& folder);
// Adds the regular files of the folder's tree under the label; links are
// skipped, never followed. A folder that cannot be walked throws.
void ZipAppendLogFolder(zvZip::ZipFile& archive, const utf_string& label, const utf_string& folder);
// Adds the files one plug-in's answer names, below "agentPlugins/<id>/" and
// their folder below the zip root, and deletes those the answer asks to.
// Only regular files inside the plug-in's own folders (`roots`) are touched;
// others, and the archive at `archivePath` itself, are skipped with a
// warning.
void ProcessPluginResponse(zvZip::ZipFile& archive, const ywAsyncRpcCommon::AgentMessage_t& answer,
                           const utf_string& pluginId, const utf_string& archivePath,
                           const utf_string& zipRoot, const std::vector<utf_string>& roots);

}  // namespace diagnostics
