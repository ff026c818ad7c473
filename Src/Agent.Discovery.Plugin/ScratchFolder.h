#pragma once
// The folder of the program's own temporary files (machine-information
// scripts and their output), "Discovery" below the agent's temporary
// folder. A run that is killed cannot delete its files; the next run's
// start sweeps them, and nothing else writes there.
#include "core/base/types.h"

namespace zvDiscovery {

// The folder, made 0700 when missing.
utf_string ScratchFolder();
// Empties the folder (made when missing); failures are logged.
void SweepScratchFolder();

}  // namespace zvDiscovery
