#pragma once
// A file that takes the place of its target only once it is complete. It is
// written under a temporary name in the target's folder and renamed over the
// target by Commit; without a Commit the temporary file is removed, so a
// failure part-way leaves the target as it was and nothing behind.
//
// The temporary file is created O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC: nothing
// that already stands under its name is ever opened, and whatever stands at
// the target (a symbolic link included) is replaced by the rename, never
// followed.
#include <sys/types.h>

#include <cstddef>

#include "core/base/types.h"
#include "core/host/UniqueFd.h"

namespace ywCore {

class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile() { Discard(); }

    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the temporary file beside `path` with `mode` under the umask.
    // Returns 0, or the system error number with `error` naming the step.
    DWORD Create(const utf_string& path, mode_t mode, utf_string& error);
    // The same inside the open folder `folderFd` for its entry `name`; the
    // caller keeps the folder open until Commit or Discard. `path` names the
    // target in error texts.
    DWORD CreateAt(int folderFd, const utf_string& name, const utf_string& path, mode_t mode,
                   utf_string& error);

    // The temporary file's path, for writers that open it by name; empty
    // when the file was made with CreateAt or there is none.
    utf_string TemporaryPath() const;

    // The temporary file's descriptor; -1 before Create and after Commit.
    int fd() const noexcept { return m_file.get(); }
    // Writes all bytes, retrying short writes.
    DWORD Write(const void* data, std::size_t size, utf_string& error);
    // Closes the temporary file and renames it over the target; with `sync`
    // the file is flushed to the disk first and the folder after the rename.
    // On failure the temporary file is removed.
    DWORD Commit(bool sync, utf_string& error);
    // Removes the temporary file (if any) now.
    void Discard() noexcept;

private:
    UniqueFd m_ownFolder;     // the folder opened by Create
    utf_string m_folderPath;  // its path; empty after CreateAt
    int m_folder = -1;
    UniqueFd m_file;
    utf_string m_name;           // the target's entry in the folder
    utf_string m_temporaryName;  // empty when there is no temporary file
    utf_string m_path;           // the target, for error texts
};

}  // namespace ywCore
