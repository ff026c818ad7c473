#include "Agent.Plugin.Client/SyncIpcExchangeClient.h"

namespace ywAsyncRpcCommon {

template class SyncIpcExchangeClient<zvIPC::MqClientBase, zvIPC::MqClientProxy<zvIPC::MqPing>,
                                     zvIPC::MqClientProxy<zvIPC::MqExchange>, _EXCHANGE_BUFFER_V1>;

}  // namespace ywAsyncRpcCommon
