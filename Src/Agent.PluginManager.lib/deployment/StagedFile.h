#pragma once
// Files from outside (package archives, package programs, the agent's
// installer) are used only through a private copy: copied once into a
// folder that only this user may enter, verified there, and only the copy
// is used afterwards. The staged file itself may change at any time, also
// between its check and its use.
#include <sys/types.h>

#include <boost/filesystem/path.hpp>

#include "CertMgtX509/VerifyInstallPackage.h"
#include "core/base/types.h"

namespace ywPluginManager {

// A folder only this user may enter (0700), made afresh: a name someone
// placed there beforehand is never used. 0 or the errno, which is logged.
DWORD MakePrivateFolder(const boost::filesystem::path& folder);

// Removes what earlier runs that ended half-way (a crash, a power loss) left
// in the folder under names starting with the prefix, all but `keep`.
void SweepLeftovers(const boost::filesystem::path& folder, const utf_string& prefix,
                    const boost::filesystem::path& keep = {});

// The prefix followed by a fresh UUID.
utf_string UniqueName(const utf_string& prefix);

// The checks on the file as it is now.
InstallPackageVerdict_t VerifyFile(const utf_string& path, const InstallPackageChecks_t& checks);

enum class StagedCopy { verified, missing, refused };

// Copies the staged file to `copy` (created with the mode, never over an
// existing name) and verifies the copy with the checks. Only a regular file
// is copied, never through a link and never waiting on a pipe. `reason`
// tells why a copy was refused, or which check verified it.
StagedCopy CopyAndVerifyStagedFile(const utf_string& staged, const boost::filesystem::path& copy,
                                   mode_t mode, const InstallPackageChecks_t& checks,
                                   utf_string& reason);

}  // namespace ywPluginManager
