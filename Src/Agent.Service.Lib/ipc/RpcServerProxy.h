#pragma once
// One IRpcServer over several protocol servers: starts, stops and waits for
// all of them, and hands each endpoint to the server of its protocol. The
// map and the wait protocol are set once by the constructor, so the proxy
// needs no lock; each server guards its own state.
#include <map>

#include "Agent.Service.Lib/ipc/IRpcServer.h"
#include "core/base/types.h"
#include "core/text/lessiPred.h"

class RpcServerProxy : public IRpcServer {
public:
    // Protocol name to server; names equal but for case are one key.
    using RpcServers_t = std::map<utf_string, RpcServerPtr_t, zv::string::lessiPred>;

    // A later server whose protocol equals an earlier one's but for case
    // replaces it under the first spelling. The first server's protocol is
    // the one Start(true) and WaitForShutdown wait on.
    explicit RpcServerProxy(const ::RpcServers_t& servers);
    ~RpcServerProxy() override = default;

    RpcServerProxy(const RpcServerProxy&) = delete;
    RpcServerProxy& operator=(const RpcServerProxy&) = delete;

    // Starts every server in map order without waiting; with the flag the
    // server of the wait protocol comes last and is waited on.
    void Start(bool waitForShutdown) override;
    // The server of the wait protocol first, then the others in map order.
    void WaitForShutdown() override;
    void Stop() override;
    // A proxy has no protocol of its own: empty, with a warning.
    utf_string ProtocolName() const override;
    // An endpoint of a protocol without a server is logged and not served.
    void AddEndpoint(const utf_string& protocol, const utf_string& endpoint) override;
    bool RemoveEndpoint(const utf_string& protocol, const utf_string& endpoint) override;

    // The entry whose protocol equals the name but for case, or end().
    RpcServers_t::const_iterator FindProtocol(const utf_string& protocol) const;
    const RpcServers_t& Servers() const { return m_servers; }

private:
    bool IsWaitProtocol(const utf_string& protocol) const;

    RpcServers_t m_servers;
    utf_string m_waitProtocol;
};
