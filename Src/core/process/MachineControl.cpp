#include "core/process/MachineControl.h"

#include <sys/reboot.h>
#include <unistd.h>

#include <mutex>

namespace ywCore {

namespace {

void SystemSync() {
    ::sync();
}

int SystemReboot(int command) {
    return ::reboot(command);
}

std::mutex& TableLock() {
    static std::mutex lock;
    return lock;
}

MachineControlTable& Table() {
    static MachineControlTable table = SystemMachineControl();
    return table;
}

}  // namespace

MachineControlTable SystemMachineControl() {
    return MachineControlTable{&SystemSync, &SystemReboot};
}

MachineControlTable GetMachineControl() {
    std::lock_guard<std::mutex> lock(TableLock());
    return Table();
}

MachineControlTable SetMachineControl(const MachineControlTable& table) {
    const MachineControlTable system = SystemMachineControl();
    std::lock_guard<std::mutex> lock(TableLock());
    const MachineControlTable previous = Table();
    Table().sync = table.sync ? table.sync : system.sync;
    Table().reboot = table.reboot ? table.reboot : system.reboot;
    return previous;
}

}  // namespace ywCore
