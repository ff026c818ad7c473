#pragma once
// An exchange client that carries nothing: it is bound until its first
// Unbind (which it counts), its ping answers with an empty text, an exchange
// begins and ends at once without data, and cancel and abort succeed. Tests
// derive from it and override only the calls they watch.
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "AsyncRpcCommon/processors/AsyncExchangeClient.h"

namespace rpctest {

class IdleExchangeClient : public ywAsyncRpcCommon::IAsyncExchangeClient {
public:
    bool IsBound() override { return bound.load(); }
    utf_string call_ping_impl(long, ywCore::event_handle_t) override { return utf_string(); }
    void begin_async_exchange(const utf_string&, const std::string&,
                              const std::vector<unsigned char>&, long,
                              ywCore::event_handle_t) override {}
    std::pair<std::uint64_t, bool> poll_async_exchange(
        RPC_STATUS&, ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t&, long,
        ywCore::event_handle_t, ywCore::event_handle_t) override {
        return {0, false};
    }
    bool RequestCancel() override { return true; }
    bool Abort() override { return true; }
    void Unbind() override {
        bound = false;
        ++unbinds;
    }

    std::atomic<bool> bound{true};
    std::atomic<int> unbinds{0};
};

}  // namespace rpctest
