#include "core/host/ReplaceFile.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "core/host/PendingFile.h"

namespace ywCore {

DWORD ReplaceFileContent(const utf_string& path, const std::string& content, utf_string& error) {
    // The new content is never readable by more people than the old one was,
    // not even in a temporary file that a crash leaves behind: the file is
    // created with the old permissions (a new target gets 0666 under the
    // umask), and given the exact old mode once written.
    struct stat old {};
    bool replacing = true;
    if (::stat(path.c_str(), &old) != 0) {
        if (errno != ENOENT) {
            const int code = errno;
            error = "reading the mode of [" + path + "] failed: " + std::strerror(code);
            return static_cast<DWORD>(code);
        }
        replacing = false;
    }
    PendingFile file;
    if (const DWORD result = file.Create(path, replacing ? (old.st_mode & 0777) : 0666, error)) {
        return result;
    }
    if (const DWORD result = file.Write(content.data(), content.size(), error)) return result;
    if (replacing && ::fchmod(file.fd(), old.st_mode & 07777) != 0) {
        const int code = errno;
        error = "setting the mode of the temporary file for [" + path +
                "] failed: " + std::strerror(code);
        return static_cast<DWORD>(code);
    }
    return file.Commit(true, error);
}

namespace {

// The temporary file of a replacement with exactly this mode, whatever the
// umask.
DWORD CreateWithMode(PendingFile& file, const utf_string& path, mode_t mode, utf_string& error) {
    if (const DWORD result = file.Create(path, mode & 07777, error)) return result;
    if (::fchmod(file.fd(), mode & 07777) != 0) {
        const int code = errno;
        error = "setting the mode of the temporary file for [" + path +
                "] failed: " + std::strerror(code);
        return static_cast<DWORD>(code);
    }
    return 0;
}

}  // namespace

DWORD ReplaceFileContent(const utf_string& path, const std::string& content, mode_t mode,
                         utf_string& error) {
    PendingFile file;
    if (const DWORD result = CreateWithMode(file, path, mode, error)) return result;
    if (const DWORD result = file.Write(content.data(), content.size(), error)) return result;
    return file.Commit(true, error);
}

DWORD ReplaceFileWith(const utf_string& path, mode_t mode,
                      const std::function<DWORD(const utf_string& temporaryPath)>& write,
                      utf_string& error) {
    PendingFile file;
    if (const DWORD result = CreateWithMode(file, path, mode, error)) return result;
    if (const DWORD written = write(file.TemporaryPath())) return written;
    return file.Commit(true, error);
}

}  // namespace ywCore
