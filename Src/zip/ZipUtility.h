#pragma once
// Zipping a whole folder into an archive in one call.
#include "core/base/types.h"

namespace zvZip {
namespace ZipUtility {

// Writes every regular file of the folder (of its whole tree with `recurse`)
// into the archive, named by its path below the folder, deflated at level 1.
// Without `overwriteExistingZip` an existing archive path is an error;
// with it the archive is made anew. Failures are thrown as w32_exception: 17
// the archive exists, 2 the folder is missing, 77 the archive cannot be
// opened, and the status of closing the archive when it is not 0; the last
// two as "<signature> - Exception caught: " + the caught text.
void ZipFilesFromDirectory(const utf_string& folder, const utf_string& zipPath, bool recurse,
                           bool overwriteExistingZip);

}  // namespace ZipUtility
}  // namespace zvZip
