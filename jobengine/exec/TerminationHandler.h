#pragma once
// What the job engine does on SIGINT or SIGTERM: ends the job programs still
// running, then the process.
namespace JobEngine {

// Runs on the process settings' signal thread. Ends every registered child
// (SIGTERM, then SIGKILL to those still running 5000 ms later), then ends
// the process through the process-wide terminate handler. Never returns.
[[noreturn]] void on_terminate(int signal);

}  // namespace JobEngine
