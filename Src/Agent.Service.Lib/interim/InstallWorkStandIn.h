#pragma once
// Replaced when the installation managers are built: the folder removal of
// the installation work, with its contract.
#include "core/base/types.h"

namespace ProvisionClientLib {

class InstallWork {
public:
    // With `directoryItself` set, removes the directory at `path` with all
    // its contents; without it, only its contents. Never follows a symbolic
    // link: a link is removed as a link (with the flag also at `path`
    // itself; without it a link at `path` is left), its target is left
    // alone. An empty or missing path does nothing. Failures are logged,
    // not raised.
    static void DeleteFiles(const utf_string& path, bool directoryItself);
};

}  // namespace ProvisionClientLib
