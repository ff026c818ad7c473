#include "certmgmt/CertSystemStore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <initializer_list>
#include <ios>
#include <system_error>

#include "core/host/PathNames.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/host/UniqueFd.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"

namespace ywCertMgmt {

namespace {

namespace fs = boost::filesystem;

constexpr DWORD kMissing = 2;
constexpr DWORD kStillThere = 17;
constexpr DWORD kInvalidName = 22;
constexpr mode_t kRemoved = 0027;
constexpr mode_t kAdded = 0750;

// A file-system query that does not throw: false for anything but a folder.
bool IsFolder(const utf_string& path) {
    boost::system::error_code ec;
    return fs::is_directory(path, ec);
}

// Removes the folder with everything in it; the number of entries removed.
std::uintmax_t RemoveAll(const utf_string& path) {
    return fs::remove_all(path);
}

std::size_t DeleteAtLocations(const utf_string& store, std::initializer_list<DWORD> locations) {
    YW_LOG_VERBOSE << "store [" << store << "]";
    if (store.empty()) {
        YW_LOG_ERROR << "Store name was not provided";
        throw w32_exception("Store name was not provided", kInvalidName);
    }
    std::size_t deleted = 0;
    for (const DWORD location : locations) {
        if (CertSystemStore::DeleteStoreImpl(store, location) == 0) ++deleted;
    }
    YW_LOG_VERBOSE << "store [" << store << "], deleted [" << deleted << "] store(s)";
    return deleted;
}

}  // namespace

DWORD CertSystemStore::FixPathSecurity(const utf_string& path) {
    // The folder itself, never what a link points to.
    ywCore::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DWORD result = 0;
    mode_t bits = 0;
    if (!folder) {
        result = static_cast<DWORD>(errno);
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0) bits = status.st_mode;
    } else {
        struct stat status {};
        DWORD first = 0;
        if (::fstat(folder.get(), &status) != 0 ||
            ::fchmod(folder.get(), status.st_mode & 07777 & ~kRemoved) != 0) {
            first = static_cast<DWORD>(errno);
        }
        DWORD second = 0;
        if (::fstat(folder.get(), &status) != 0 ||
            ::fchmod(folder.get(), (status.st_mode & 07777) | kAdded) != 0) {
            second = static_cast<DWORD>(errno);
        }
        result = first != 0 ? first : second;
        if (::fstat(folder.get(), &status) == 0) bits = status.st_mode;
    }
    YW_LOG(result == 0 ? ywCore::logger::info : ywCore::logger::warning)
        << "path [" << path << "], permissions [0" << std::oct << (bits & 07777) << "]";
    return result;
}

utf_string CertSystemStore::StorePath(const utf_string& store, bool readOnly, DWORD /*flags*/) {
    if (!ywCore::IsSinglePathComponent(store, true)) {
        const utf_string text = "invalid store name [" + store + "]";
        YW_LOG_ERROR << text;
        throw w32_exception(text, kInvalidName);
    }
    utf_string path = zv::directories::GetProgramDirectory();
    if (!store.empty()) {
        if (path.empty() || path.back() != '/') path += '/';
        path += store;
    }
    YW_LOG_VERBOSE << "store [" << path << "], readonly flag [" << (readOnly ? 1 : 0) << "]";
    if (!readOnly) {
        boost::system::error_code ec;
        fs::create_directories(path, ec);
        if (ec) {
            YW_LOG_ERROR << "Failed to create directories [" << path << "], description["
                         << ec.message() << "]";
        }
        FixPathSecurity(path);
    }
    return path;
}

DWORD CertSystemStore::CreateStore(const utf_string& store, DWORD flags) {
    YW_LOG_VERBOSE << "store [" << store << "], flags [0x" << std::hex << flags << std::dec << "]";
    const utf_string path = StorePath(store, true, flags);
    boost::system::error_code ec;
    fs::create_directories(path, ec);
    FixPathSecurity(path);
    const DWORD result = IsFolder(path) ? 0 : kMissing;
    YW_LOG(result == 0 ? ywCore::logger::info : ywCore::logger::warning)
        << "path [" << path << "], returns [" << result << "], description [" << ec.message()
        << "]";
    return result;
}

DWORD CertSystemStore::DeleteStore(const utf_string& store, DWORD flags) {
    YW_LOG_VERBOSE << "store [" << store << "], flags [0x" << std::hex << flags << std::dec << "]";
    // The empty name is the program directory itself.
    if (store.empty()) {
        YW_LOG_ERROR << "Store name was not provided";
        throw w32_exception("Store name was not provided", kInvalidName);
    }
    const utf_string path = StorePath(store, true, flags);
    const std::uintmax_t count = RemoveAll(path);
    boost::system::error_code ec;
    const DWORD result = fs::exists(fs::symlink_status(path, ec)) ? kStillThere : 0;
    YW_LOG(result == 0 ? ywCore::logger::info : ywCore::logger::warning)
        << "path [" << path << "], count [" << count << "], returns [" << result << "]";
    return result;
}

DWORD CertSystemStore::ExistsStore(const utf_string& store, DWORD flags) {
    YW_LOG_VERBOSE << "store [" << store << "], flags [0x" << std::hex << flags << std::dec << "]";
    const utf_string path = StorePath(store, true, flags);
    // A failure other than absence throws.
    const DWORD result = fs::is_directory(fs::status(path)) ? 0 : kMissing;
    YW_LOG_VERBOSE << "path [" << path << "], returns [" << result << "]";
    return result;
}

DWORD CertSystemStore::DeleteStoreImpl(const utf_string& store, DWORD flags) {
    YW_LOG_VERBOSE << "store [" << store << "], flags [0x" << std::hex << flags << std::dec << "]";
    DWORD result = 0;
    se_exception_initializer guard;
    try {
        const utf_string path = StorePath(store, true, flags);
        std::size_t entries = 0;
        for (fs::directory_iterator it(path), end; it != end; ++it) ++entries;
        if (entries != 0) {
            YW_LOG_ERROR << " - Store[" << store << "] is not empty, file count [" << entries
                         << "]";
            result = kStillThere;
        } else {
            const std::uintmax_t count = RemoveAll(path);
            boost::system::error_code ec;
            result = fs::exists(fs::symlink_status(path, ec)) ? kStillThere : 0;
            YW_LOG(result == 0 ? ywCore::logger::info : ywCore::logger::warning)
                << "path [" << path << "], count [" << count << "], returns [" << result << "]";
        }
    } catch (...) {
        guard.HandleCurrentException("Src/ywcertmgmt/CertStore", 360);
    }
    if (guard.size() != 0) result = guard.GetErrorCode(0);
    YW_LOG_VERBOSE << "store [" << store << "], returns [" << result << "]";
    return result;
}

std::size_t CertSystemStore::DeleteMachineStore(const utf_string& store) {
    return DeleteAtLocations(store, {0x20000, 0x90000, 0x80000});
}

std::size_t CertSystemStore::DeleteUserStore(const utf_string& store) {
    return DeleteAtLocations(store, {0x10000, 0x70000});
}

}  // namespace ywCertMgmt
