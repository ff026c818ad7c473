#include "netsys/machine_utility.h"

#include <sys/reboot.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/process/MachineControl.h"
#include "core/process/ProcessPrivileges.h"

namespace ywnetsys {

namespace {

void SleepSeconds(std::int64_t seconds) {
    if (seconds <= 0) return;
    timespec remaining{static_cast<time_t>(seconds), 0};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
    }
}

void ShutdownThread(bool restart, DWORD waitSeconds) {
    SleepSeconds(static_cast<std::int64_t>(waitSeconds));
    ywCore::logger::instance()->flush();
    const ywCore::MachineControlTable machine = ywCore::GetMachineControl();
    machine.sync();
    if (machine.reboot(restart ? RB_AUTOBOOT : RB_POWER_OFF) != 0) {
        const int error = errno;
        YW_LOG_ERROR << "reboot failed, code [" << error << "], error [" << std::strerror(error)
                     << "]";
    }
}

}  // namespace

HRESULT ShutdownLocalComputer(const utf_string& /*message*/, BOOL restart, DWORD waitSeconds,
                              DWORD /*reason*/) {
    se_exception_initializer guard;
    const uid_t realUid =
        ywCore::ProcessPrivileges::instance()->GetEffectiveUIDChanger()->GetOriginalUid();
    // Not restored: the process keeps effective root after the request.
    ywCore::EffectiveUIDChanger changer(realUid, 0, false);
    if (changer.elevate() != 0) {
        // Without root the kernel refuses the request, and the caller would
        // be told of a reboot that never comes.
        const int error = errno;
        YW_LOG_ERROR << "failed to elevate privileges, REBOOT is not executed, EUID ["
                     << ::geteuid() << "], error [" << error << "]";
        return error;
    }
    try {
        YW_LOG_INFO << "initiating machine reboot with elevated privileges";
        std::thread(&ShutdownThread, static_cast<bool>(restart), waitSeconds).detach();
    } catch (...) {
        guard.HandleCurrentException("./Src/ywnetsys/machine_utility", 193);
    }
    const HRESULT result = static_cast<HRESULT>(guard.GetLastErrorCode(0));
    if (result != 0) {
        YW_LOG_ERROR << "failed, error code is [" << result << "], error [" << guard.GetErrorText()
                     << "]";
    }
    return result;
}

}  // namespace ywnetsys
