#pragma once
// A message's data where it is held, and the bounded form of a text for a
// log line. A message's data may be as large as a message can carry; the
// accessors of the plug-in API return copies of it, and a whole message in
// a log line is one more copy (or two, while the line is formatted).
#include <cstddef>
#include <string>
#include <string_view>

#include "plugin-api/Message.h"

namespace zvDiscovery {

// The log lines show this much of a message's data, at most.
constexpr std::size_t kLoggedTextBytes = 4096;

// The message's "MessageData" as the message holds it; empty when it has
// none. Valid while the message is not changed.
const std::string& MessageDataOf(const zv::agent::Message& message);
// Takes the message's "MessageData" out of it: the message keeps its other
// properties and an empty data.
std::string TakeMessageData(zv::agent::Message& message);
// The whole text up to kLoggedTextBytes; a longer one as its first
// kLoggedTextBytes bytes and "... (" + its size + " bytes)".
std::string LoggedText(std::string_view text);

}  // namespace zvDiscovery
