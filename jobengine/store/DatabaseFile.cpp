#include "jobengine/store/DatabaseFile.h"

#include <fcntl.h>
#include <sys/stat.h>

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

}  // namespace JobEngine
