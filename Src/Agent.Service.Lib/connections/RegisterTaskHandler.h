#pragma once
// The handler of "ah_RegisterTask": answers the server's registration
// request with the agent's identity and settings, and takes agent install
// files, which it saves in the staging folder, verifies and hands to the
// self-upgrade with the digest of what it verified. Both requests are served only when the task
// came from the server (a task of the agent's own server connection, or a server device on the
// synchronous task manager); a plug-in cannot ask for either.
#include <boost/filesystem/path.hpp>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/tasks/TaskHandlers.h"
#include "core/base/types.h"
#include "core/threading/threadwork.h"

namespace zv {
namespace crypt {
namespace ossl {
class Provider;
}  // namespace ossl
}  // namespace crypt
}  // namespace zv

// What the handler asks of the agent; Agent() answers from the agent state.
class IRegisterTaskAgent {
public:
    virtual ~IRegisterTaskAgent() = default;

    // The provisioning information for the IP query flags 5.
    virtual ywAsyncRpcCommon::CPropertyMap GetAgentProvisionInfo() = 0;
    virtual utf_string DeviceID() = 0;
    virtual bool IsHttpServer() = 0;
    // "HttpServerProtocol" is not "http".
    virtual bool IsHttpsServer() = 0;
    virtual bool SupportsInstall() = 0;
    virtual bool IsAutoUpgrade() = 0;
    virtual boost::filesystem::path GetStagingDirectory() = 0;
    virtual ywAsyncRpcCommon::TaskManager* GetAsyncTaskManager() = 0;
    virtual ywAsyncRpcCommon::TaskManager* GetSyncTaskManager() = 0;
    virtual bool IsAmsSuffixDeviceId(const utf_string& deviceId) = 0;
    virtual utf_string GetInstallSignerPath() = 0;
    virtual const zv::crypt::ossl::Provider& GetProvider() = 0;
    virtual void CreatePostRegistrationWork() = 0;
    virtual void SubmitWork(const ywCore::threadwork_ptr_t& work) = 0;

    static IRegisterTaskAgent& Agent();
};

class RegisterTaskHandler : public ywAsyncRpcCommon::TaskHandlerBase {
public:
    static constexpr const char* kErrorContext = "RegisterTaskHandler::OnReceived()";

    // Serves the agent state.
    RegisterTaskHandler(ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
                        const utf_string& taskId);
    RegisterTaskHandler(IRegisterTaskAgent& agent, ywAsyncRpcCommon::TaskManager* taskManager,
                        const utf_string& deviceId, const utf_string& taskId);

    // Answers each data object by itself; always true.
    bool OnReceived(ywAsyncRpcCommon::ReceivedTaskData& task, const utf_string& deviceId,
                    const ywAsyncRpcCommon::SessionResult_t& result) override;

private:
    // The task came over the server's own transport.
    bool IsServerOrigin(const utf_string& deviceId);
    // A digest alone is trusted only over a hub websocket or pinned HTTPS.
    bool IsAuthenticatedChannel(const utf_string& deviceId);
    void HandleInstall(const ywAsyncRpcCommon::IDataExchange_ptr_t& data,
                       const utf_string& deviceId);
    void HandleRegister(const utf_string& deviceId, bool allSent);
    void SendError(const utf_string& deviceId, const utf_string& message, DWORD code);

    IRegisterTaskAgent& m_agent;
};
