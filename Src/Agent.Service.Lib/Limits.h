#pragma once
// Bounds of the agent service that keep a peer from holding its threads for
// good. They are fixed, not configuration settings; only tests lower them.
#include "core/base/types.h"

// The registration work: the longest wait for its request to be delivered
// to the server. A request queued for a server that never comes back (its
// device ID changed, the server went away) would otherwise hold a pool
// thread for ever, one more for each new connection. Passing it ends the
// work as a completion time-out does; the next connection registers again.
constexpr DWORD kRegistrationDeliveryWaitMs = 600000;
