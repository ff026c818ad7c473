#include "jobengine/store/DatabaseFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/host/UniqueFd.h"

namespace JobEngine {

namespace {

// The first bytes of every SQLite database file.
constexpr char kSqliteHeader[] = "SQLite format 3";
constexpr std::size_t kSqliteHeaderBytes = sizeof(kSqliteHeader);  // with its NUL

}  // namespace

void PrepareDatabaseFile(const std::string& path) {
    ywCore::UniqueFd created(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (created || errno != EEXIST) return;
    // Non-blocking, so that a FIFO at the path cannot hold the opening (and
    // the store's lock) for ever; only a regular file is changed.
    ywCore::UniqueFd existing(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!existing && errno == ELOOP) {
        throw ForeignFileException(
            "a link is there, which the engine does not follow (it would open a file whose mode "
            "it never set); it is left as it is: name the file itself in \"db_filepath\"");
    }
    struct stat st {};
    if (!existing || ::fstat(existing.get(), &st) != 0) return;
    if (!S_ISREG(st.st_mode)) {
        throw ForeignFileException(
            std::string(S_ISDIR(st.st_mode) ? "a folder" : "no regular file") +
            " is there, so it is not the job database; it is left as it "
            "is: correct \"db_filepath\" or move it away");
    }
    // An empty file is a database not yet written (SQLite takes it as a new
    // one); anything else must begin as one, or it is not the engine's to
    // change, move or replace. Its mode is left to MakeDatabaseFilePrivate,
    // once the file is known to be the engine's.
    if (st.st_size > 0) {
        char header[kSqliteHeaderBytes] = {};
        const ssize_t read = ::pread(existing.get(), header, sizeof header, 0);
        if (read < 0) return;
        if (static_cast<std::size_t>(read) != sizeof header ||
            std::memcmp(header, kSqliteHeader, sizeof header) != 0) {
            throw ForeignFileException(
                "the file there is no SQLite database (it does not begin with the SQLite "
                "header), so it is not the job database; it is left as it is: correct "
                "\"db_filepath\" or move the file away");
        }
    }
}

void MakeDatabaseFilePrivate(const std::string& path) {
    ywCore::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if ((st.st_mode & 077) != 0) ::fchmod(file.get(), st.st_mode & 07700);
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
