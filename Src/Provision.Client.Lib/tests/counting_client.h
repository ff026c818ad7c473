#pragma once
// An exchange client that counts its unbinds and is bound until the first;
// every other call does nothing.
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "AsyncRpcCommon/processors/AsyncExchangeClient.h"

namespace provtest {

class CountingClient : public ywAsyncRpcCommon::IAsyncExchangeClient {
public:
    explicit CountingClient(bool throwOnUnbind = false) : m_throw(throwOnUnbind) {}
    bool IsBound() override { return unbinds == 0; }
    utf_string call_ping_impl(long, ywCore::event_handle_t) override { return utf_string(); }
    void begin_async_exchange(const utf_string&, const std::string&,
                              const std::vector<unsigned char>&, long,
                              ywCore::event_handle_t) override {}
    std::pair<std::uint64_t, bool> poll_async_exchange(
        RPC_STATUS&, ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t&, long,
        ywCore::event_handle_t, ywCore::event_handle_t) override {
        return {0, false};
    }
    bool RequestCancel() override { return false; }
    bool Abort() override { return false; }
    void Unbind() override {
        ++unbinds;
        if (m_throw) throw std::runtime_error("unbind refused");
    }

    std::atomic<int> unbinds{0};

private:
    const bool m_throw;
};

}  // namespace provtest
