#include "AsyncRpcCommon/data/MessageFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>

#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/host/UniqueFd.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

namespace {

constexpr const utf_char* kFileNamesKey = "_file_names";
constexpr const utf_char* kTaskPropertiesName = "TaskProperties";
constexpr std::size_t kInMemoryEstimateBytes = 10000;

// The real path: links, "." and ".." resolved. False with errno set when the
// path cannot be resolved.
bool RealPath(const utf_string& path, utf_string& resolved) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    if (!real) return false;
    resolved = real.get();
    return true;
}

// A folder as a root: resolved when it exists, else as given without
// trailing slashes.
utf_string RootOf(const utf_string& path) {
    utf_string root;
    if (RealPath(path, root)) return root;
    root = path;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

struct Roots {
    std::mutex lock;
    std::vector<utf_string> added;
};

Roots& AddedRoots() {
    static Roots roots;
    return roots;
}

const utf_string& AppDataRoot() {
    static const utf_string root = RootOf(zv::directories::GetAppDataDirectory());
    return root;
}

// Inside the root, compared by whole path components.
bool IsInside(const utf_string& path, const utf_string& root) {
    if (root.empty()) return false;
    if (root == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           path[root.size()] == '/';
}

bool IsInsideAllowedRoot(const utf_string& path) {
    if (IsInside(path, AppDataRoot())) return true;
    Roots& roots = AddedRoots();
    std::lock_guard<std::mutex> guard(roots.lock);
    for (const auto& root : roots.added) {
        if (IsInside(path, root)) return true;
    }
    return false;
}

// A regular file, tested on the opened file itself. The open neither follows
// a link nor waits for a FIFO's writer. Anything else that exists under the
// name is refused without being opened; a regular file that cannot be
// opened is a failure of the system, not of the name.
MessageFileCheck_t CheckRegularFile(const utf_string& path, ywCore::UniqueFd* opened) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return MessageFileCheck_t::Missing;
    if (!S_ISREG(status.st_mode)) return MessageFileCheck_t::Refused;
    ywCore::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        // A link put in place meanwhile.
        return errno == ELOOP ? MessageFileCheck_t::Refused : MessageFileCheck_t::Unopened;
    }
    if (::fstat(fd.get(), &status) != 0) return MessageFileCheck_t::Unopened;
    if (!S_ISREG(status.st_mode)) return MessageFileCheck_t::Refused;
    if (opened != nullptr) *opened = std::move(fd);
    return MessageFileCheck_t::Allowed;
}

utf_string LastElement(const utf_string& path) {
    const auto slash = path.find_last_of('/');
    return slash == utf_string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void AddMessageFileRoot(const utf_string& path) {
    const utf_string root = RootOf(path);
    YW_LOG_VERBOSE << "path [" << path << "], root [" << root << "]";
    Roots& roots = AddedRoots();
    std::lock_guard<std::mutex> guard(roots.lock);
    for (const auto& existing : roots.added) {
        if (existing == root) return;
    }
    roots.added.push_back(root);
}

namespace {

template <class Inside>
MessageFileCheck_t CheckFileInside(const utf_string& name, utf_string& resolved,
                                   const Inside& inside, ywCore::UniqueFd* opened = nullptr) {
    resolved.clear();
    utf_string real;
    if (!RealPath(name, real)) {
        return (errno == ENOENT || errno == ENOTDIR) ? MessageFileCheck_t::Missing
                                                     : MessageFileCheck_t::Refused;
    }
    if (!inside(real)) return MessageFileCheck_t::Refused;
    const MessageFileCheck_t check = CheckRegularFile(real, opened);
    if (check == MessageFileCheck_t::Allowed) resolved = real;
    return check;
}

}  // namespace

MessageFileCheck_t CheckMessageFile(const utf_string& name, utf_string& resolved) {
    return CheckFileInside(name, resolved, IsInsideAllowedRoot);
}

MessageFileCheck_t CheckMessageFile(const utf_string& name, const std::vector<utf_string>& roots,
                                    utf_string& resolved, ywCore::UniqueFd* opened) {
    std::vector<utf_string> resolvedRoots;
    for (const auto& root : roots) {
        if (!root.empty()) resolvedRoots.push_back(RootOf(root));
    }
    return CheckFileInside(
        name, resolved,
        [&resolvedRoots](const utf_string& real) {
            for (const auto& root : resolvedRoots) {
                if (IsInside(real, root)) return true;
            }
            return false;
        },
        opened);
}

namespace detail {

std::vector<utf_string> GetMessageFileRootsForTests() {
    Roots& roots = AddedRoots();
    std::lock_guard<std::mutex> guard(roots.lock);
    return roots.added;
}

void ClearMessageFileRootsForTests() {
    Roots& roots = AddedRoots();
    std::lock_guard<std::mutex> guard(roots.lock);
    roots.added.clear();
}

}  // namespace detail

void AgentMessage_t::FilesFromMessage() {
    std::vector<utf_string> names;
    const utf_string first = GetValue(kFileNamesKey);
    if (!first.empty()) names.push_back(first);
    for (std::size_t index = first.empty() ? 0 : 1;; ++index) {
        const utf_string name = GetValue(kFileNamesKey + std::to_string(index));
        if (name.empty()) break;
        names.push_back(name);
    }

    file_list_t files;
    for (const auto& name : names) {
        YW_LOG_VERBOSE << "adding file [" << name << "]";
        utf_string resolved;
        switch (CheckMessageFile(name, resolved)) {
            case MessageFileCheck_t::Allowed:
                break;
            case MessageFileCheck_t::Missing:
            case MessageFileCheck_t::Unopened:
                // The failure opening the file gives, without trying an open
                // that a file appearing meanwhile could block.
                CFileData::ValidateImpl(
                    77, "CFileData::Open() - Create, Name [" + name + "], Filename [" + name + "]");
                break;
            case MessageFileCheck_t::Refused:
                YW_LOG_ERROR << "file [" << name
                             << "] is not a regular file inside an allowed folder, skipped";
                continue;
        }
        auto file = std::make_shared<CFileData>(resolved, CFileData::OpenExisting, 0, 1);
        file->SetName(LastElement(name));
        files.push_back(std::move(file));
    }
    GetFiles().swap(files);
}

IDataExchange_ptr_t AgentMessage_t::GetTaskPropertiesData(const utf_string& name,
                                                          std::uint64_t maxTextBytes) const {
    std::size_t estimate = 0;
    for (const auto& entry : *this) estimate += entry.first.size() + entry.second.size() + 2;
    estimate *= 4;
    return PropertyMapToData(
        static_cast<const CPropertyMap&>(*this), estimate <= kInMemoryEstimateBytes,
        name.empty() ? utf_string(kTaskPropertiesName) : name, CPropertyMap(), true, maxTextBytes);
}

}  // namespace ywAsyncRpcCommon
