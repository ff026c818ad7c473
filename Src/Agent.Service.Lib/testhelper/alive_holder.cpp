// Second process of the service tests: owns the alive block of the given
// name for the given milliseconds, after writing "ready" on standard output.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "AsyncRpcCommon/service/AliveMutex.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ywAsyncRpcCommon::AliveMutex alive;
    alive.Create(argv[1], {});
    std::cout << "ready" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[2])));
    return 0;
}
