#pragma once
// Machine control behind a replaceable table: flushing the file systems and
// asking the kernel to restart or power off. Tests put recording functions
// in place of the system's, so that nothing reaches the real machine.
namespace ywCore {

struct MachineControlTable {
    // Flushes the file systems (sync).
    void (*sync)();
    // The kernel's restart or power-off request (RB_AUTOBOOT, RB_POWER_OFF):
    // returns only on failure, -1 with errno set.
    int (*reboot)(int command);
};

// The table in force; at start the system's functions.
MachineControlTable GetMachineControl();
// Puts a table in force and returns the one it replaces. A null entry
// stands for the system's function.
MachineControlTable SetMachineControl(const MachineControlTable& table);
// The system's functions.
MachineControlTable SystemMachineControl();

}  // namespace ywCore
