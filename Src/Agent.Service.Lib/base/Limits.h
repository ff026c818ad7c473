#pragma once
// Bounds of the agent service that keep a peer from holding its threads for
// good. They are fixed, not configuration settings; only tests lower them.
#include <cstddef>

#include "core/base/types.h"

// The registration work: the longest wait for its request to be delivered
// to the server. A request queued for a server that never comes back (its
// device ID changed, the server went away) would otherwise hold a pool
// thread for ever, one more for each new connection. Passing it ends the
// work as a completion time-out does; the next connection registers again.
constexpr DWORD kRegistrationDeliveryWaitMs = 600000;

// The local HTTP(S) server: the longest request head (request line and
// headers), the largest "Content-Length" it accepts (the largest body the
// exchange protocol makes is one chunk in wrapped Base64 with its manifest,
// about 1.1 MB), and the time a TLS client has to finish its handshake.
// Past either size the request gets 400 and the connection closes.
constexpr std::size_t kMaxHttpHeadBytes = 16384;
constexpr std::size_t kMaxHttpBodyBytes = 64 * 1024 * 1024;
constexpr DWORD kHttpHandshakeTimeoutMs = 30000;

// Messages for a plug-in that is still starting wait for its registration
// in a queue of that plug-in, not on a thread of the worker pool: a plug-in
// that never registers would otherwise hold one pool thread per message
// until the registration wait ends, and the agent's own requests would wait
// behind them. Past this many waiting messages a further one fails at once
// with the delivery failure of a message that cannot be delivered.
constexpr std::size_t kMaxMessagesWaitingForPlugin = 256;

// A plug-in process that dies within this time of its registration counts
// as a failed start: it is restarted after the growing delay of failed
// starts, and the server hears of the failure. One that ran longer is
// restarted at once. A plug-in that crashes right after registering would
// otherwise be restarted without pause and without the server ever being
// told.
constexpr DWORD kMinHealthyPluginRunMs = 60000;
