#include "core/host/FileTrust.h"

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <deque>
#include <sstream>
#include <system_error>
#include <vector>

namespace ywCore {

namespace fs = boost::filesystem;

namespace {

// As many links as the kernel follows in one path before it gives ELOOP.
constexpr int kMaxLinks = 40;

// Whether `path` is `top` or lies below it; both absolute and normal.
bool IsWithin(const fs::path& path, const fs::path& top) {
    auto p = path.begin();
    for (auto t = top.begin(); t != top.end(); ++t, ++p) {
        if (p == path.end() || *p != *t) return false;
    }
    return true;
}

// Absolute and normal, without the "." that a trailing separator leaves.
fs::path Normal(const fs::path& path) {
    fs::path normal = fs::absolute(path).lexically_normal();
    if (normal.filename() == "." && normal.has_parent_path()) normal = normal.parent_path();
    return normal;
}

// Checks the path and the folders above it up to `top` (or "/").
UntrustedPart_t Walk(fs::path path, const fs::path& top) {
    const bool below = !top.empty() && IsWithin(path, top);
    for (;;) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && !IsTrustedOwnerAndMode(info)) {
            return {path.string(), OwnerAndMode(info)};
        }
        if ((below && path == top) || !path.has_parent_path() || path == path.root_path()) {
            return {};
        }
        path = path.parent_path();
        if (below && !IsWithin(path, top)) return {};
    }
}

// Follows an absolute path one part at a time as the kernel does: where it
// leads, with the folder of each link met on the way added to
// `linkFolders`. What does not exist is appended as written. 0, or the
// errno that stops the walk (ELOOP after too many links).
int Resolve(const fs::path& path, fs::path& resolved, std::vector<fs::path>& linkFolders) {
    const fs::path parts = path.relative_path();
    std::deque<fs::path> rest(parts.begin(), parts.end());
    fs::path done = path.root_path();
    int links = 0;
    while (!rest.empty()) {
        const fs::path part = rest.front();
        rest.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (done != done.root_path()) done = done.parent_path();
            continue;
        }
        const fs::path next = done / part;
        struct stat info {};
        if (::lstat(next.c_str(), &info) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) return errno;
            fs::path missing = next;
            for (const auto& later : rest) missing /= later;
            resolved = Normal(missing);
            return 0;
        }
        if (!S_ISLNK(info.st_mode)) {
            done = next;
            continue;
        }
        if (++links > kMaxLinks) return ELOOP;
        boost::system::error_code ec;
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) return ec.value();
        linkFolders.push_back(done);
        if (target.has_root_directory()) done = target.root_path();
        const fs::path relative = target.relative_path();
        rest.insert(rest.begin(), relative.begin(), relative.end());
    }
    resolved = done;
    return 0;
}

}  // namespace

bool IsTrustedOwnerAndMode(const struct stat& info) {
    const bool owner = info.st_uid == 0 || info.st_uid == ::geteuid();
    return owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

utf_string OctalMode(mode_t mode) {
    std::ostringstream text;
    text << std::oct << (mode & 07777);
    return text.str();
}

utf_string OwnerAndMode(const struct stat& info) {
    return "owner [" + std::to_string(info.st_uid) + "], mode [" + OctalMode(info.st_mode) + "]";
}

UntrustedPart_t FindUntrustedPart(const utf_string& path, const utf_string& top,
                                  utf_string* resolved) {
    const fs::path written = Normal(fs::path(path));
    const fs::path writtenTop = top.empty() ? fs::path() : Normal(fs::path(top));
    UntrustedPart_t found = Walk(written, writtenTop);
    if (!found.path.empty()) return found;
    // From the path as written: a ".." after a link leaves the link's target.
    fs::path target;
    std::vector<fs::path> linkFolders;
    if (const int error = Resolve(fs::absolute(fs::path(path)), target, linkFolders)) {
        // A link that cannot be followed now (a loop) hides where it leads:
        // whoever made it may put a program there later.
        return {written.string(), "links that cannot be followed (" +
                                      std::error_code(error, std::system_category()).message() +
                                      ")"};
    }
    if (resolved != nullptr) *resolved = target.string();
    if (target == written && linkFolders.empty()) return found;
    fs::path resolvedTop;
    std::vector<fs::path> topLinks;
    if (!top.empty() && Resolve(writtenTop, resolvedTop, topLinks) != 0) resolvedTop.clear();
    // Whoever may write the folder of a link may point it elsewhere.
    for (const auto& folder : linkFolders) {
        found = Walk(folder, resolvedTop);
        if (!found.path.empty()) return found;
    }
    return Walk(target, resolvedTop);
}

}  // namespace ywCore
