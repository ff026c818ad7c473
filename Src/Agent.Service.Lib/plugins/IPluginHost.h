#pragma once
// What plug-in supervision uses of the agent: its identity and plug-ins
// directory, the start properties of a plug-in, the synchronous task
// manager the plug-ins' tasks run on, the agent's worker pool and
// scheduler, the plug-in IPC endpoints of the agent's service, the stored
// disabled lists, the server's failure-count report and the watchdog's
// message round trip. The agent state (TaskExecuter) implements it; tests
// may build the supervision over a small fake.
#include <boost/filesystem/path.hpp>
#include <cstdint>

#include "core/base/types.h"
#include "core/threading/ResetEvents.h"
#include "core/threading/threadwork.h"

namespace ywAsyncRpcCommon {
class AgentMessage_t;
class CMapXml;
class CPropertyMap;
class IConfigProtection;
class IMessageResponseQueue;
class TaskManager;
struct PolicyReturn_t;
}  // namespace ywAsyncRpcCommon

class IPluginHost {
public:
    virtual ~IPluginHost() = default;

    // The agent's own device ID, and the server's as the connection
    // controller holds it.
    virtual utf_string DeviceID() const = 0;
    virtual utf_string GetAmsDeviceId() = 0;
    // The server addresses of the connection pool, comma separated, as a
    // plug-in's registration passes them on ("_ams_deviceID_Pool").
    virtual utf_string GetServerAddressPool() = 0;
    // The agent's execution mode: in provisioning (1) and upgrade (2) mode
    // no manifests are read.
    virtual std::int64_t ExecutionMode() const = 0;
    virtual boost::filesystem::path GetPluginsDirectory() const = 0;
    // Sets "_dir_staging", "_dir_plugins", "_agent_path" and the
    // distribution properties in the map, replacing equal keys.
    virtual void AddPluginStartProperties(ywAsyncRpcCommon::CPropertyMap& properties) const = 0;

    // The task manager over the synchronous server queue processor, which
    // carries the plug-ins' tasks.
    virtual ywAsyncRpcCommon::TaskManager& GetSyncTaskManager() = 0;
    // The agent's worker pool, its scheduler, and the pool's shut-down event.
    virtual void SubmitWork(const ywCore::threadwork_ptr_t& work) = 0;
    virtual void ScheduleCommand(const ywCore::threadwork_ptr_t& work, double delaySeconds) = 0;
    virtual ywCore::event_handle_t GetShutdownEvent() = 0;

    // The plug-in IPC endpoints of the agent's local RPC service, and the
    // service's own endpoint that a plug-in is started with ("ep=").
    virtual void AddIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) = 0;
    // False when no service serves the endpoint (also once the service is
    // gone at exit).
    virtual bool RemoveIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) = 0;
    virtual utf_string GetLrpcEndpoint() = 0;

    // Tells the server of a plug-in's failure count.
    virtual void SendProcessFailureCount(const utf_string& pluginId, std::int64_t failureCount) = 0;
    // Merges a change into the agent's configuration file under its lock:
    // how the disabled lists are stored.
    virtual ywAsyncRpcCommon::PolicyReturn_t ProcessPolicy(
        const ywAsyncRpcCommon::CMapXml& policy,
        const ywAsyncRpcCommon::IConfigProtection& protection) = 0;

    // The process's response queue, where the watchdog waits for its ping's
    // answer, and the routing of the ping: the router's SubmitWork.
    virtual ywAsyncRpcCommon::IMessageResponseQueue& GetResponseQueue() = 0;
    virtual ywCore::threadwork_ptr_t RouteMessage(ywAsyncRpcCommon::AgentMessage_t& message,
                                                  bool sendFailureResponse, bool notifyWpc) = 0;
};
