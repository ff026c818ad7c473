#pragma once
// The agent's end of a plug-in's socket in the test helpers and benchmarks:
// one exchange the plug-in sent, served by a server queue processor in the
// same call, and its answer for the socket.
#include <memory>

#include "Agent.Interprocess.Comm/IpcMqServer.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"

namespace zvtest {

inline zvIPC::MqExchange::Results ServeExchange(
    ywAsyncRpcCommon::ServerQueueProcessorImpl& processor, const zvIPC::MqExchange::Input& in) {
    ywAsyncRpcCommon::ExchangeBuffer_t reply;
    auto data = std::make_shared<ywAsyncRpcCommon::ServerExchangeData_t>(in.clientId, in.command,
                                                                         &reply.Get());
    if (!in.data.empty()) {
        data->GetInputData().Write(0,
                                   ywAsyncRpcCommon::byte_vector_t(in.data.begin(), in.data.end()));
    }
    processor.ProcessSyncCall(*data, nullptr);
    const auto bytes = reply.GetData();
    return zvIPC::MqExchange::Results{reply.GetCommand(), {bytes.begin(), bytes.end()}};
}

}  // namespace zvtest
