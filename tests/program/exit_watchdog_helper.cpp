// Returns from main with 0 after starting the exit watchdog, while a static
// object's destructor blocks: the watchdog must end the process with 1.
#include <chrono>
#include <thread>

#include "Agent.Service.Lib/service/AgentExit.h"

namespace {

struct BlocksAtExit {
    ~BlocksAtExit() { std::this_thread::sleep_for(std::chrono::hours(1)); }
};
BlocksAtExit g_blocks;

}  // namespace

int main() {
    StartExitWatchdog();
    return 0;
}
