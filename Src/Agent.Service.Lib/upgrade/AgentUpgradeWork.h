#pragma once
// The agent's upgrade from an installer package that came with the server's
// registration task and was verified when it was saved in the staging
// folder: once that task is finished, the discovery plug-in is asked
// ("AgentUpgrade" to "Discovery") to start the agent's update service with
// the package. Starts are rate-limited ("concurrentInstallerDelay_ms"); the
// work tells the server nothing, its outcome is logged.
//
// The plug-in installs the package as root, and the task may keep the work
// waiting for long: the package is named to the plug-in only while it is
// still the file that was verified, a regular file directly in the staging
// folder (not a link) with the digest taken at verification, which the
// request carries as "sha256" for the plug-in to check again.
#include <boost/filesystem/path.hpp>
#include <utility>

#include "AsyncRpcCommon/data/FileHolder.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/message/MessageResponseQueue.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "core/base/types.h"
#include "core/threading/threadwork.h"

// What the work asks of the agent; Agent() answers from the agent state.
class IAgentUpgradeAgent {
public:
    virtual ~IAgentUpgradeAgent() = default;

    // Whether an upgrade may start now, and the seconds since the last start
    // that was let through.
    virtual std::pair<bool, double> IsAgentUpdaterAllowed() = 0;
    virtual utf_string DeviceID() = 0;
    virtual ywAsyncRpcCommon::IMessageResponseQueue& GetResponseQueue() = 0;
    // Hands the message to the router with both of its flags false.
    virtual void RouteMessage(ywAsyncRpcCommon::AgentMessage_t& message) = 0;

    static IAgentUpgradeAgent& Agent();
};

// The installer package as the registration handler saved and verified it.
struct AgentUpgradeInstaller_t {
    // Kept on disk when the holder goes (delete-on-close off).
    ywAsyncRpcCommon::IFileHolder_ptr_t file;
    // The folder the package was saved in.
    boost::filesystem::path stagingDirectory;
    // The package's SHA-256 at verification, 64 lower-case hex digits.
    utf_string sha256;
};

struct AgentUpgradeWaits_t {
    // One wait for the registration task to finish; repeated until it is.
    DWORD taskSliceMs = 30000;
    // The wait for the plug-in's reply, as the request's "Timeout" says.
    DWORD replyMs = 300000;
};

class AgentUpgradeWork : public ywCore::threadwork {
public:
    // task may be empty.
    AgentUpgradeWork(AgentUpgradeInstaller_t installer, ywAsyncRpcCommon::ReceivedTask_ptr_t task,
                     const utf_string& deviceId, const utf_string& taskId,
                     IAgentUpgradeAgent& agent = IAgentUpgradeAgent::Agent(),
                     AgentUpgradeWaits_t waits = AgentUpgradeWaits_t());

    // Rate limit, wait for the task, check of the package, request, wait for
    // the reply. A failed wait for the task (the pool's shut-down included)
    // and a reply that does not parse throw.
    void execute() override;

    const AgentUpgradeInstaller_t& GetInstaller() const { return m_installer; }
    const ywAsyncRpcCommon::ReceivedTask_ptr_t& GetTask() const { return m_task; }
    const utf_string& GetDeviceId() const { return m_deviceId; }
    const utf_string& GetTaskId() const { return m_taskId; }

private:
    // False when the task wait found no task; throws when the wait fails.
    void WaitForTask(const ywCore::event_handle_t& shutdownEvent);
    // The package is still the file that was verified.
    bool IsInstallerUnchanged() const;
    ywAsyncRpcCommon::AgentMessage_t BuildRequest() const;
    void ProcessReply(const ywAsyncRpcCommon::AgentMessage_t& reply) const;

    const AgentUpgradeInstaller_t m_installer;
    ywAsyncRpcCommon::ReceivedTask_ptr_t m_task;
    const utf_string m_deviceId;
    const utf_string m_taskId;
    IAgentUpgradeAgent& m_agent;
    const AgentUpgradeWaits_t m_waits;
};
