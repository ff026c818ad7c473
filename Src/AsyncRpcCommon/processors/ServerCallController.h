#pragma once
// The server side of one incoming call: the transport's handle of the
// asynchronous call, the call's data, a status and an abort flag. A
// transport binding derives from ServerCallController_t and completes the
// call at the transport; the server queue processor parks, wakes and
// completes controllers.
#include <atomic>
#include <cstdint>
#include <memory>

#include "AsyncRpcCommon/exchange/RpcCallContext.h"
#include "AsyncRpcCommon/message/TimeStamp.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {

// The transport's asynchronous call; opaque here.
struct RPC_ASYNC_STATE;
using PRPC_ASYNC_STATE = RPC_ASYNC_STATE*;
// Status of a server call; 0 is success.
using error_status_t = std::uint64_t;

// QueryCallStatus: the call is still pending and nothing happened to it.
constexpr error_status_t kCallStillPending = 10002;

class IServerCallData {
public:
    virtual ~IServerCallData() = default;
    // Replaces the user data and releases the previous object.
    virtual void SetUserData(const RpcCallContext_ptr_t& data) = 0;
    virtual const RpcCallContext_ptr_t& GetUserData() const = 0;
    // The call data in log lines.
    virtual utf_string ToString(bool full) const = 0;
    virtual void Reserved1(void* unused) = 0;
    // Frees output buffers the call data owns.
    virtual void ReleaseOutput() = 0;
    virtual void Reserved2() = 0;
    virtual void Reserved3() = 0;
};
using IServerCallData_ptr_t = std::shared_ptr<IServerCallData>;

class ServerCallDataBase_t : public IServerCallData {
public:
    void SetUserData(const RpcCallContext_ptr_t& data) override;
    const RpcCallContext_ptr_t& GetUserData() const override { return m_userData; }
    // Empty.
    utf_string ToString(bool full) const override;
    void Reserved1(void* /*unused*/) override {}
    void ReleaseOutput() override {}
    void Reserved2() override {}
    void Reserved3() override {}

private:
    RpcCallContext_ptr_t m_userData;
};

class ServerCallController_t {
public:
    // An empty call data is replaced by a default ServerCallDataBase_t.
    ServerCallController_t(PRPC_ASYNC_STATE asyncState, const IServerCallData_ptr_t& callData,
                           error_status_t status, bool abort);
    virtual ~ServerCallController_t() = default;

    ServerCallController_t(const ServerCallController_t&) = delete;
    ServerCallController_t& operator=(const ServerCallController_t&) = delete;

    // The call id in pointer notation ("0x1").
    utf_string GetCallIdText() const;
    PRPC_ASYNC_STATE GetAsyncState() const { return m_asyncState; }
    // Completes the transport call with the status, as an abort when asked.
    virtual void CompleteAsync(error_status_t status, bool abort) = 0;
    // CompleteAsync with the stored status and abort flag.
    virtual void Complete();
    // The call at the transport: kCallStillPending, 0 (the peer asked to
    // cancel) or the error it was aborted with.
    virtual error_status_t QueryCallStatus() = 0;
    virtual error_status_t SetCancelStatus();
    virtual error_status_t SetAbortStatus();
    // Each returns the previous value.
    virtual error_status_t SetStatus(error_status_t status);
    virtual bool SetAbortFlag(bool abort);
    virtual error_status_t GetStatus() const { return m_status.load(); }
    virtual bool GetAbortFlag() const { return m_abort.load(); }
    virtual const TimeStamp_t& GetCreationTime() const { return m_created; }
    virtual utf_string ToString(bool full) const;
    virtual IServerCallData_ptr_t GetCallData() const { return m_callData; }

    // The counter of call ids for calls without an async state.
    static std::uint64_t NextCallId();

private:
    std::atomic<bool> m_abort;
    const std::uint64_t m_callId;
    const PRPC_ASYNC_STATE m_asyncState;
    std::atomic<error_status_t> m_status;
    const IServerCallData_ptr_t m_callData;
    const TimeStamp_t m_created;
};
using ServerCallController_ptr_t = std::shared_ptr<ServerCallController_t>;

}  // namespace ywAsyncRpcCommon
