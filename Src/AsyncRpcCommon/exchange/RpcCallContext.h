#pragma once
// The transport's context of one call: opaque to the queue layer, which
// only carries it from a call to the session results that call produced.
#include <memory>

namespace ywAsyncRpcCommon {

using RpcCallContext_ptr_t = std::shared_ptr<void>;

}  // namespace ywAsyncRpcCommon
