#pragma once
// The synchronous exchange client: what a local transport offers to the
// polling loop that moves the client queue processor's data over it. Each
// call blocks until the peer has answered, the transport's own time-outs
// have passed or the stop event is set; every failure is an exception.
//
// A new client is not bound; its first successful ping binds it, and the
// loop pings a client only while it is not bound, so each client is pinged
// once before its exchanges. A failed exchange leaves the client bound.
#include <memory>
#include <string>
#include <vector>

#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

namespace ywAsyncRpcCommon {

class ISyncExchangeClient {
public:
    virtual ~ISyncExchangeClient() = default;

    // True from the first successful ping until Unbind.
    virtual bool IsBound() = 0;
    // One ping; returns the peer's answer and binds the client. pollMs is
    // the caller's poll time, which a transport may ignore for its own
    // time-outs.
    virtual utf_string call_ping(long pollMs, ywCore::event_handle_t stopEvent) = 0;
    // One exchange of the outgoing manifest and data for clientId; replaces
    // reply with a new exchange object holding the peer's manifest and data.
    // On failure reply is left as it was.
    virtual void sync_exchange(const utf_string& clientId, const std::string& command,
                               const std::vector<unsigned char>& data,
                               ClientManifestExchangeData_ptr_t& reply,
                               ywCore::event_handle_t stopEvent) = 0;
    // IsBound is false afterwards.
    virtual void Unbind() = 0;

protected:
    ISyncExchangeClient() = default;
};

using ISyncExchangeClient_ptr_t = std::shared_ptr<ISyncExchangeClient>;

}  // namespace ywAsyncRpcCommon
