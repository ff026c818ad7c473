#pragma once
// The job engine's way out after an error it cannot go on from: the
// program's main thread waits on the plug-in client's shutdown event and
// shuts the engine down once it is set. Every layer that meets such an
// error (the store's key exchange, the scheduler's start, the service)
// goes through here.
namespace JobEngine {

// Logs "Terminating job engine due to previous errors, delay [d] sec(s)",
// sleeps for the delay (kTerminateDelaySecs when wait is set, 0 otherwise)
// with the plug-in client's stop-aware sleep, which ends early when the
// client stops, and then sets the client's shutdown event. Blocks the
// calling thread for the delay and returns; the process ends on the main
// thread.
void TerminateEngine(bool wait);

// Tests only: the delay of a waiting termination in seconds (negative
// restores the default); returns the one it replaces.
int SetTerminateDelayForTests(int seconds);

}  // namespace JobEngine
