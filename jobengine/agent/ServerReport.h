#pragma once
// A report that the server must get once, such as the engine's start over a
// database it had to replace. The agent answers a message it could not
// deliver (its server connection is not up yet, which is usual while the
// engine starts) with a failed status; the report is then sent again, under
// a new MessageId, at the next retry (the results manager's pass), up to
// kMaxAttempts sends. A report that is delivered, or that nobody answers,
// is not sent again.
#include <string>

namespace JobEngine {

class ServerReport {
public:
    static constexpr int kMaxAttempts = 100;

    // Sends the report to the server's recipient, in place of one pending.
    static void Send(const std::string& type, const std::string& recipient,
                     const std::string& data);
    // An answer to one of the engine's messages: true when it answers the
    // pending report's latest send, which it then settles (delivered) or
    // marks for the next retry.
    static bool TakeAnswer(const std::string& responseTo, bool delivered);
    // Sends the pending report again when its latest send came back
    // undelivered.
    static void RetryIfUndelivered();
    // Whether a report waits for its retry.
    static bool Undelivered();
    // Tests only: forgets the pending report.
    static void ResetForTests();
};

}  // namespace JobEngine
