#pragma once
// Bounds of what a plug-in sends the agent. They are fixed, not
// configuration settings; only tests lower them.
#include <cstdint>

#include "AsyncRpcCommon/Limits.h"

namespace ZorvikAgentPluginClientImpl {

// A message as it travels to the agent: the XML text of its properties
// before compression, which the agent unpacks into memory up to
// ywAsyncRpcCommon::kMaxGunzipToMemoryBytes and refuses beyond. One mebibyte
// below that leaves room for what the agent adds when it passes the message
// on. A longer message is not sent: TaskExecuter::SendMessage throws
// w32_exception 27 ("the XML text exceeds the limit of [n] bytes").
constexpr std::uint64_t kMaxSentMessageBytes =
    ywAsyncRpcCommon::kMaxGunzipToMemoryBytes - 1024 * 1024;

// The bound in force: the constant above unless a test lowered it.
std::uint64_t SentMessageLimit();
// Tests only.
void SetSentMessageLimitForTests(std::uint64_t bytes);

}  // namespace ZorvikAgentPluginClientImpl
