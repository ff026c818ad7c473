#include "jobengine/store/DatabaseFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include "core/host/UniqueFd.h"

namespace JobEngine {

void PrepareDatabaseFile(const std::string& path) {
    ywCore::UniqueFd created(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (created || errno != EEXIST) return;
    // Non-blocking, so that a FIFO at the path cannot hold the opening (and
    // the store's lock) for ever; only a regular file is changed.
    ywCore::UniqueFd existing(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!existing || ::fstat(existing.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if ((st.st_mode & 077) != 0) ::fchmod(existing.get(), st.st_mode & 07700);
}

namespace {

// Renames without replacing: false (errno set) when the target exists or
// the rename fails.
bool RenameNew(const std::string& from, const std::string& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

std::string MoveDamagedDatabaseAside(const std::string& path) {
    const time_t now = ::time(nullptr);
    tm utc{};
    char stamp[32] = {};
    if (::gmtime_r(&now, &utc) == nullptr ||
        ::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc) == 0) {
        errno = EINVAL;
        return std::string();
    }
    const std::string base = path + ".damaged-" + stamp;
    std::string target = base;
    for (int attempt = 1; !RenameNew(path, target); ++attempt) {
        if (errno != EEXIST || attempt > 99) return std::string();
        target = base + "." + std::to_string(attempt);
    }
    // The journal belongs to the file it was written for; a fresh database
    // must not find it (SQLite would replay its frames into the new file),
    // so one that cannot be moved goes.
    for (const char* journal : {"-wal", "-shm"}) {
        if (!RenameNew(path + journal, target + journal) && errno != ENOENT) {
            ::unlink((path + journal).c_str());
        }
    }
    return target;
}

}  // namespace JobEngine
