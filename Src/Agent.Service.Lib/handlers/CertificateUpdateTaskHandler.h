#pragma once
// "AgentCertificateUpdate": a server hands the agent a new CA certificate and
// a new agent certificate ahead of need, as a ZIP package attached to the
// request whose "MessageData" names the two files in it ("ca_filename",
// "provision_cert_filename"). The package is unpacked into a scratch folder
// beside the program, both files must be there, and the pending CA update
// store keeps copies of them under the sending server's device ID, as the
// transport stamped it (never the ID the message claims). The answer is
// {"file_count": N} or {"errorCode", "errorMessage"}.
#include <boost/filesystem/path.hpp>

#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"
#include "Agent.Service.Lib/state/PendingCAUpdate.h"

class CertificateUpdateTaskHandler : public IAgentTaskHandler {
public:
    utf_string GetMessageType() override;
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    // Always answers (true); the event is not used.
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;

    // The agent's pending CA update store; null when it was not set up.
    virtual PendingCAUpdate_ptr_t GetPendingCAUpdate();
    // Where scratch folders are made: the program's directory.
    virtual boost::filesystem::path GetScratchRoot();
};

// One request's scratch folder: made with mode 0700 whatever the umask (a
// folder already at the path is used as it is), and removed with all it
// holds when the object goes; links inside are removed, never followed.
class CertificateScratchFolder {
public:
    // Throws w32_exception with the system error when the folder cannot be
    // made.
    explicit CertificateScratchFolder(const boost::filesystem::path& path);
    ~CertificateScratchFolder();
    CertificateScratchFolder(const CertificateScratchFolder&) = delete;
    CertificateScratchFolder& operator=(const CertificateScratchFolder&) = delete;

    const boost::filesystem::path& Path() const { return m_path; }

private:
    const boost::filesystem::path m_path;
};
