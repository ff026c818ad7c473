#pragma once
// The interface of a local RPC server: the agent's end of the channels to
// its plug-in processes, one endpoint per running plug-in process.
#include <memory>
#include <vector>

#include "core/base/types.h"

class IRpcServer {
public:
    virtual ~IRpcServer() = default;

    // Starts serving; with waitForShutdown returns only once stopped.
    virtual void Start(bool waitForShutdown) = 0;
    virtual void WaitForShutdown() = 0;
    virtual void Stop() = 0;
    virtual utf_string ProtocolName() const = 0;
    virtual void AddEndpoint(const utf_string& protocol, const utf_string& endpoint) = 0;
    // True when the endpoint was served; does not wait for it to end.
    virtual bool RemoveEndpoint(const utf_string& protocol, const utf_string& endpoint) = 0;
};
using RpcServerPtr_t = std::shared_ptr<IRpcServer>;
// The service's servers, one per protocol; the first names the protocol a
// proxy over them waits on.
using RpcServers_t = std::vector<RpcServerPtr_t>;
