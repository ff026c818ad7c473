#pragma once
// The job engine's way out after an error it cannot go on from. Until the
// service that owns the program's shut-down exists, Terminate only writes
// its error line and counts the calls, so that the scheduler's start failure
// can be seen and tested.
#include <cstdint>

namespace JobEngine {

class JobEngineService {
public:
    // Logs "Terminating job engine due to previous errors, delay [10]
    // sec(s)" (0 when wait is false) and records the call.
    static void Terminate(bool wait);

    // The calls recorded so far, and the wait flag of the latest.
    static std::uint64_t TerminateCalls();
    static bool LastTerminateWait();
};

}  // namespace JobEngine
