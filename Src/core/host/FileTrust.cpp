#include "core/host/FileTrust.h"

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <sstream>

namespace ywCore {

namespace fs = boost::filesystem;

namespace {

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
            return {path.string(), "owner [" + std::to_string(info.st_uid) + "], mode [" +
                                       OctalMode(info.st_mode) + "]"};
        }
        if ((below && path == top) || !path.has_parent_path() || path == path.root_path()) {
            return {};
        }
        path = path.parent_path();
        if (below && !IsWithin(path, top)) return {};
    }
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

UntrustedPart_t FindUntrustedPart(const utf_string& path, const utf_string& top) {
    boost::system::error_code ec;
    const fs::path written = Normal(fs::path(path));
    const fs::path writtenTop = top.empty() ? fs::path() : Normal(fs::path(top));
    UntrustedPart_t found = Walk(written, writtenTop);
    if (!found.path.empty()) return found;
    // Links resolved; a path whose end does not exist resolves as far as it
    // does.
    // From the path as written: a ".." after a link leaves the link's target.
    const fs::path resolved = fs::weakly_canonical(fs::absolute(fs::path(path)), ec);
    // A link that cannot be followed now (a loop) hides where it leads: whoever
    // made it may put a program there later.
    if (ec) return {written.string(), "links that cannot be followed (" + ec.message() + ")"};
    if (resolved == written) return found;
    const fs::path resolvedTop = top.empty() ? fs::path() : fs::weakly_canonical(writtenTop, ec);
    return Walk(resolved, ec ? fs::path() : resolvedTop);
}

}  // namespace ywCore
