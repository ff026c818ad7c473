#pragma once
// The folders from which a message may attach local files. A message names
// its files by path ("_file_names"); since messages come from the server and
// from plug-ins, only regular files inside these folders are attached: the
// application data directory, and the folders the agent's components
// register for their transfers.
#include <vector>

#include "core/base/types.h"
#include "core/host/UniqueFd.h"

namespace ywAsyncRpcCommon {

// Adds a folder (resolved through its links) to the allowed roots.
void AddMessageFileRoot(const utf_string& path);

// The outcome of checking a name a message gives.
enum class MessageFileCheck_t {
    Allowed,   // a regular file inside an allowed root; `resolved` holds its real path
    Missing,   // nothing exists under that name
    Refused,   // a directory, device, FIFO, or anything outside the roots
    Unopened,  // a regular file inside a root that could not be opened (no
               // permission, no descriptor left): a failure, not a verdict
};
MessageFileCheck_t CheckMessageFile(const utf_string& name, utf_string& resolved);
// The same check against the given folders alone (each resolved through its
// links), for callers whose files must stay inside folders of their own
// rather than inside every folder the process allows. With `opened`, an
// allowed file's descriptor (the very file checked, read-only) is handed
// over, so that the caller uses that file and not whatever the name may
// name by then.
MessageFileCheck_t CheckMessageFile(const utf_string& name, const std::vector<utf_string>& roots,
                                    utf_string& resolved, ywCore::UniqueFd* opened = nullptr);

namespace detail {
// Tests only: the roots registered so far, and forgetting them.
std::vector<utf_string> GetMessageFileRootsForTests();
void ClearMessageFileRootsForTests();
}  // namespace detail

}  // namespace ywAsyncRpcCommon
