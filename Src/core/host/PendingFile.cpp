#include "core/host/PendingFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>

#include "core/errors/ErrorText.h"

namespace ywCore {

namespace {

// Keeps the temporary name within the file system's limit on one entry
// (255 bytes) whatever the length of the target's name.
constexpr std::size_t kMaxNameStemBytes = 150;

DWORD Fail(const utf_string& step, const utf_string& path, int code, utf_string& error) {
    if (code == 0) code = EIO;
    error = step + " [" + path + "] failed: " + std::strerror(code);
    return static_cast<DWORD>(code);
}

}  // namespace

DWORD PendingFile::Create(const utf_string& path, mode_t mode, utf_string& error) {
    Discard();
    const auto slash = path.find_last_of('/');
    utf_string folder = ".";
    if (slash == 0) {
        folder = "/";
    } else if (slash != utf_string::npos) {
        folder = path.substr(0, slash);
    }
    const utf_string name = slash == utf_string::npos ? path : path.substr(slash + 1);
    UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return Fail("opening the folder of", path, errno, error);
    const DWORD result = CreateAt(opened.get(), name, path, mode, error);
    if (result == 0) {
        m_ownFolder = std::move(opened);
        m_folderPath = folder;
    }
    return result;
}

utf_string PendingFile::TemporaryPath() const {
    if (m_folderPath.empty() || m_temporaryName.empty()) return utf_string();
    return (m_folderPath == "/" ? utf_string() : m_folderPath) + "/" + m_temporaryName;
}

DWORD PendingFile::CreateAt(int folderFd, const utf_string& name, const utf_string& path,
                            mode_t mode, utf_string& error) {
    Discard();
    m_folderPath.clear();
    error.clear();
    if (name.empty() || name == "." || name == "..") {
        return Fail("naming a file at", path, EISDIR, error);
    }
    // A random name that no other writer picks; O_EXCL refuses anything that
    // is already there, a planted link included.
    utf_string temporaryName =
        name.substr(0, kMaxNameStemBytes) + ".tmp-" + zv::uuid::ToText(zv::uuid::Generate());
    UniqueFd file(::openat(folderFd, temporaryName.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) return Fail("creating the temporary file for", path, errno, error);
    m_folder = folderFd;
    m_file = std::move(file);
    m_name = name;
    m_temporaryName = std::move(temporaryName);
    m_path = path;
    return 0;
}

DWORD PendingFile::Write(const void* data, std::size_t size, utf_string& error) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(m_file.get(), next, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return Fail("writing the temporary file for", m_path, errno, error);
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

DWORD PendingFile::Commit(bool sync, utf_string& error) {
    if (m_temporaryName.empty()) return Fail("committing", m_path, EBADF, error);
    if (sync && ::fsync(m_file.get()) != 0) {
        const int code = errno;
        Discard();
        return Fail("flushing the temporary file for", m_path, code, error);
    }
    if (m_file.close() != 0) {
        const int code = errno;
        Discard();
        return Fail("closing the temporary file for", m_path, code, error);
    }
    if (::renameat(m_folder, m_temporaryName.c_str(), m_folder, m_name.c_str()) != 0) {
        const int code = errno;
        Discard();
        return Fail("renaming the temporary file over", m_path, code, error);
    }
    m_temporaryName.clear();
    // Make the rename itself durable; the new content is in place either way.
    if (sync) ::fsync(m_folder);
    m_ownFolder.reset();
    m_folder = -1;
    return 0;
}

void PendingFile::Discard() noexcept {
    m_file.reset();
    if (!m_temporaryName.empty()) {
        ::unlinkat(m_folder, m_temporaryName.c_str(), 0);
        m_temporaryName.clear();
    }
    m_ownFolder.reset();
    m_folder = -1;
}

}  // namespace ywCore
