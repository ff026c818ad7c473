#pragma once
// The client side of one exchange call: the transport's user data and an
// event that marks the call complete.
#include <cstdint>

#include "AsyncRpcCommon/exchange/RpcCallContext.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

namespace ywAsyncRpcCommon {

// A record the transports ask of a call; this library always fills it with
// 0, 1 and 0.
struct ClientCallRecord_t {
    std::uint64_t first = 0;
    std::uint32_t middle = 0;
    std::uint64_t last = 0;
};

class IClientCallData {
public:
    virtual ~IClientCallData() = default;
    virtual void GetCallRecord(ClientCallRecord_t& record) const = 0;
    // Not locked: the user data must not be replaced while another thread
    // reads it.
    virtual void SetUserData(const RpcCallContext_ptr_t& data) = 0;
    virtual RpcCallContext_ptr_t& GetUserData() = 0;
};

class ClientCallDataEvent_t : public IClientCallData {
public:
    ClientCallDataEvent_t() = default;
    ~ClientCallDataEvent_t() override = default;

    ClientCallDataEvent_t(const ClientCallDataEvent_t&) = delete;
    ClientCallDataEvent_t& operator=(const ClientCallDataEvent_t&) = delete;

    void GetCallRecord(ClientCallRecord_t& record) const override;
    void SetUserData(const RpcCallContext_ptr_t& data) override;
    RpcCallContext_ptr_t& GetUserData() override { return m_userData; }

    // The completion event; once set it stays set.
    ywCore::manualresetevent& GetEvent() { return m_event; }
    // 0 when the event is set, 258 when the time-out (INFINITE: none) ran
    // out, 0xFFFFFFFF without an event; never throws.
    DWORD WaitEvent(DWORD milliseconds);

private:
    RpcCallContext_ptr_t m_userData;
    ywCore::manualresetevent m_event{false};
};

}  // namespace ywAsyncRpcCommon
