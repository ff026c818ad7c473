#pragma once
// Small pieces the agent's own handlers share.
#include <cstdint>

#include "core/base/types.h"
#include "core/errors/BasicException.h"
#include "core/text/rjson.h"

class se_exception_initializer;
namespace ywAsyncRpcCommon {
class AgentMessage_t;
}

namespace taskhandlers {

// An exception guard's code as the handlers' "errorCode" writes it: a
// signed 32-bit number, so that "no code of its own" (all bits set) reads -1.
inline std::int32_t SignedErrorCode(DWORD code) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(code));
}

// The member of a request document, null when absent. A document that is
// no object throws zv::basic_exception "Not an object".
inline zv::rjson MemberOf(const zv::rjson& document, const utf_string& key) {
    if (!document.is_object()) throw zv::basic_exception<std::string>("Not an object");
    return document.has(key) ? document.at(key) : zv::rjson();
}

// Logs the request's data with its claimed endpoint and sender at verbose
// level, prepares the response from the request and returns the data.
utf_string BeginAnswer(const ywAsyncRpcCommon::AgentMessage_t& request,
                       ywAsyncRpcCommon::AgentMessage_t& response);

// Adds a failure the guard caught to a handler's collected answer: the
// code becomes the guard's last one (as an unsigned 32-bit number) and the
// text gets " Failed to process message: " and the guard's text, after the
// separator when the text already holds something. Returns whether the
// guard caught one.
bool TakeGuardFailure(const se_exception_initializer& guard, std::uint32_t& errorCode,
                      utf_string& text, const char* separator);

// Answers with {"errorCode","errorMessage"} and the status, logging the
// answer's JSON at verbose level. The code is written as the handler holds
// it: an unsigned 32-bit code as it is, a signed one (SignedErrorCode) with
// its sign.
void SetErrorCodeAnswer(ywAsyncRpcCommon::AgentMessage_t& response, std::int64_t errorCode,
                        const utf_string& text, const utf_string& status);

// The log form of a configuration-data document: every value under a
// "PluginDataSec" member shows as "*censored*", and a text that is no JSON
// object is "*censored*" as a whole.
utf_string CensorConfigData(const utf_string& json);

}  // namespace taskhandlers
