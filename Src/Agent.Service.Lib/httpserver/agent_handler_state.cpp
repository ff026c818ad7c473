// The request handler's view of this process's agent state.
#include <mutex>

#include "Agent.Service.Lib/httpserver/request_handler.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"

namespace http {
namespace server3 {

namespace {

class task_executer_state : public handler_agent_state {
public:
    std::pair<std::int32_t, utf_string> GetAmsCertificateThumbprint() const override {
        return agent().GetAmsCertificateThumbprint();
    }
    bool SetAmsCertificateThumbprint(std::int32_t flag, const utf_string& thumbprint) override {
        return agent().MatchAmsCertificateThumbprint(flag, thumbprint, true);
    }
    // Process-wide like the flag it goes with, so that it outlives a restart
    // of the server.
    utf_string GetPlainHttpAddress() const override {
        std::lock_guard<std::mutex> lock(s_addressLock);
        return s_plainHttpAddress;
    }
    void SetPlainHttpAddress(const utf_string& address) override {
        std::lock_guard<std::mutex> lock(s_addressLock);
        s_plainHttpAddress = address;
    }
    bool HasSharedSecret() const override { return agent().HasSharedSecret(); }
    ywCore::securestring GetSharedSecret() const override { return agent().GetSharedSecret(); }
    void SetThumbprintTrusted(const utf_string& thumbprint) override {
        agent().SetThumbprintTrusted(thumbprint);
    }
    utf_string GetAgentCertificateThumbprint() const override {
        return agent().AgentCertificateThumbprint();
    }
    zv::rjson GetPingResponse() const override { return agent().GetPingResponse(); }
    void ProcessSyncCall(ywAsyncRpcCommon::ServerManifestExchangeData_t& data) override {
        agent().ProcessSyncCall(data, ywAsyncRpcCommon::RpcCallContext_ptr_t());
    }

private:
    static TaskExecuter& agent() { return *TaskExecuter::instance(); }

    static std::mutex s_addressLock;
    static utf_string s_plainHttpAddress;
};

std::mutex task_executer_state::s_addressLock;
utf_string task_executer_state::s_plainHttpAddress;

}  // namespace

std::shared_ptr<handler_agent_state> make_agent_handler_state() {
    return std::make_shared<task_executer_state>();
}

}  // namespace server3
}  // namespace http
