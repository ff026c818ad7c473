#pragma once
// The job engine's handler of the agent's messages. For now it holds only
// the send of a request to the server, which the results manager and the
// scheduler use.
#include <cstdint>
#include <string>
#include <utility>

namespace JobEngine {

class MessageHandler {
public:
    // Sends one request of this type and data to the server, with the
    // identity texts of the registration; returns the message's new
    // MessageId and its time-out in whole seconds, read after the send.
    static std::pair<std::string, std::int64_t> SendRequestRemote(const std::string& type,
                                                                  const std::string& data);
};

}  // namespace JobEngine
