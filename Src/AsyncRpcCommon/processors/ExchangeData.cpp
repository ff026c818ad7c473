#include "AsyncRpcCommon/processors/ExchangeData.h"

namespace ywAsyncRpcCommon {

namespace detail {

void ThrowNotOffered(const char* signature) {
    throw w32_exception(signature, kExchangeOperationNotOffered);
}

}  // namespace detail

ClientManifestExchangeData_ptr_t CreateClientExchangeData() {
    return std::make_shared<ClientExchangeData_t>();
}

}  // namespace ywAsyncRpcCommon
