#include "zip/internal/EntryTarget.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/base/ControlCharacters.h"

namespace zvZip {
namespace detail {

namespace {

int OpenFolderNoFollow(int parent, const utf_string& name) {
    return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

bool ParseEntryName(const utf_string& name, EntryName_t& parsed) {
    parsed = EntryName_t();
    if (name.empty() || name.front() == '/') return false;
    if (ywCore::HasControlCharacter(name)) return false;
    utf_string last;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = name.find('/', start);
        const std::size_t end = slash == utf_string::npos ? name.size() : slash;
        last = name.substr(start, end - start);
        if (last == "..") return false;
        if (!last.empty() && last != ".") parsed.components.push_back(last);
        if (slash == utf_string::npos) break;
        start = slash + 1;
    }
    parsed.isDirectory = last.empty() || last == ".";
    return parsed.isDirectory || !parsed.components.empty();
}

FolderWalk OpenFolderBelow(int base, const std::vector<utf_string>& components, std::size_t count,
                           std::uint64_t& allowance, ywCore::UniqueFd& folder, int& error) {
    error = 0;
    ywCore::UniqueFd current(::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) {
        error = errno;
        return FolderWalk::Failed;
    }
    for (std::size_t i = 0; i < count && i < components.size(); ++i) {
        const utf_string& name = components[i];
        ywCore::UniqueFd next(OpenFolderNoFollow(current.get(), name));
        if (!next && errno == ENOENT) {
            if (allowance == 0) return FolderWalk::LimitReached;
            // Another extraction may create it at the same moment.
            if (::mkdirat(current.get(), name.c_str(), 0777) == 0) {
                --allowance;
            } else if (errno != EEXIST) {
                error = errno;
                return FolderWalk::Failed;
            }
            next.reset(OpenFolderNoFollow(current.get(), name));
        }
        if (!next) {
            error = errno;
            if (IsSymbolicLinkAt(current.get(), name)) return FolderWalk::SymbolicLink;
            return FolderWalk::Failed;
        }
        current = std::move(next);
    }
    folder = std::move(current);
    return FolderWalk::Opened;
}

bool IsSymbolicLinkAt(int folder, const utf_string& name) {
    struct stat status {};
    return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(status.st_mode);
}

}  // namespace detail
}  // namespace zvZip
