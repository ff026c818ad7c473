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

// The largest body a request of a source that has not authenticated may
// announce. Such a source may only ping with the shared secret; a ping body
// is a few hundred bytes. Past it the request gets 400 and the connection
// closes before a byte of the body is read.
constexpr std::size_t kMaxHttpUnauthenticatedBodyBytes = 65536;

// The bytes that the bodies of all requests being read may hold together:
// each body is read into a buffer set aside once for its announced length,
// counted by the buffer's capacity from its head until it is handed on. A
// request that would pass it gets 400 and its connection closes.
constexpr std::size_t kMaxHttpBodyBytesTotal = 256 * 1024 * 1024;

// The connections the server holds open at once. A new connection past it
// closes the one that has waited longest for its request; with none
// waiting, the new one is closed at once. Closing the new one instead would
// let one peer that keeps the bound filled shut the management server out
// for as long as it keeps reconnecting; this way any newcomer gets in, and
// a client that sends its request at once has it answered long before it
// becomes the oldest waiting connection.
constexpr std::size_t kMaxHttpConnections = 256;

// The time a request head has, from the connection's start (after its TLS
// handshake) or from the first byte of a later request on a kept-alive
// connection, however often bytes arrive. It also covers the body of a
// request from a source that has not authenticated. The management server
// sends a head in one piece; a head that trickles in is a peer holding a
// connection.
constexpr DWORD kHttpHeadTimeoutMs = 10000;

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
