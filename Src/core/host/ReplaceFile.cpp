#include "core/host/ReplaceFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/errors/ErrorText.h"
#include "core/host/UniqueFd.h"

namespace ywCore {

namespace {

utf_string FolderOf(const utf_string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == utf_string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

DWORD Fail(const utf_string& step, const utf_string& path, int code, utf_string& error) {
    if (code == 0) code = EIO;
    error = step + " [" + path + "] failed: " + std::strerror(code);
    return static_cast<DWORD>(code);
}

// A random name next to the target that no other writer picks.
utf_string TemporaryPathFor(const utf_string& path) {
    return path + ".tmp-" + zv::uuid::ToText(zv::uuid::Generate());
}

// Removes the temporary file unless the rename made it the target.
class TemporaryName {
public:
    explicit TemporaryName(utf_string path) : m_path(std::move(path)) {}
    ~TemporaryName() {
        if (!m_committed) ::unlink(m_path.c_str());
    }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;

    const utf_string& path() const { return m_path; }
    void commit() { m_committed = true; }

private:
    utf_string m_path;
    bool m_committed = false;
};

}  // namespace

DWORD ReplaceFileContent(const utf_string& path, const std::string& content, utf_string& error) {
    error.clear();
    // A random name that no other writer picks; O_EXCL refuses anything that
    // is already there, a planted link included.
    utf_string temporaryPath = TemporaryPathFor(path);
    UniqueFd fd(
        ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return Fail("creating the temporary file", temporaryPath, errno, error);
    TemporaryName temporary(std::move(temporaryPath));

    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd.get(), data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return Fail("writing", temporary.path(), errno, error);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }

    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) {
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0) {
            return Fail("setting the mode of", temporary.path(), errno, error);
        }
    } else if (errno != ENOENT) {
        return Fail("reading the mode of", path, errno, error);
    }
    if (::fsync(fd.get()) != 0) return Fail("flushing", temporary.path(), errno, error);
    if (fd.close() != 0) return Fail("closing", temporary.path(), errno, error);
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
        return Fail("renaming the temporary file over", path, errno, error);
    }
    temporary.commit();

    // Make the rename itself durable; the new content is in place either way.
    UniqueFd folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
    return 0;
}

DWORD ReplaceFileWith(const utf_string& path, mode_t mode,
                      const std::function<DWORD(const utf_string& temporaryPath)>& write,
                      utf_string& error) {
    error.clear();
    // O_EXCL refuses anything that is already there, a planted link included.
    utf_string temporaryPath = TemporaryPathFor(path);
    UniqueFd fd(::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode & 07777));
    if (!fd) return Fail("creating the temporary file", temporaryPath, errno, error);
    TemporaryName temporary(std::move(temporaryPath));
    if (::fchmod(fd.get(), mode & 07777) != 0) {
        return Fail("setting the mode of", temporary.path(), errno, error);
    }

    const DWORD written = write(temporary.path());
    if (written != 0) return written;

    if (::fsync(fd.get()) != 0) return Fail("flushing", temporary.path(), errno, error);
    if (fd.close() != 0) return Fail("closing", temporary.path(), errno, error);
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
        return Fail("renaming the temporary file over", path, errno, error);
    }
    temporary.commit();

    UniqueFd folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
    return 0;
}

}  // namespace ywCore
