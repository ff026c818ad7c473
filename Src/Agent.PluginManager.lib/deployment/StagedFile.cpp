#include "Agent.PluginManager.lib/deployment/StagedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <vector>

#include "core/errors/ErrorText.h"
#include "core/errors/exceptions.h"
#include "core/host/UniqueFd.h"
#include "core/logging/logsite.h"
#include "core/security/ossl.h"

namespace ywPluginManager {

namespace fs = boost::filesystem;

DWORD MakePrivateFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0) return 0;
    const DWORD code = static_cast<DWORD>(errno);
    YW_LOG_ERROR << "cannot create [" << folder.string() << "], error ["
                 << ywCore::GetErrorMessage(code) << "]";
    return code;
}

void SweepLeftovers(const fs::path& folder, const utf_string& prefix, const fs::path& keep) {
    boost::system::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
        if (boost::algorithm::starts_with(entry->path().filename().string(), prefix) &&
            entry->path() != keep) {
            stale.push_back(entry->path());
        }
    }
    for (const fs::path& path : stale) {
        YW_LOG_INFO << "removing the leftover [" << path.string() << "]";
        fs::remove_all(path, ec);
        if (ec) {
            YW_LOG_WARN << "failed to remove the leftover [" << path.string() << "], error ["
                        << ec.message() << "]";
        }
    }
}

utf_string UniqueName(const utf_string& prefix) {
    return prefix + zv::uuid::ToText(zv::uuid::Generate());
}

InstallPackageVerdict_t VerifyFile(const utf_string& path, const InstallPackageChecks_t& checks) {
    static zv::crypt::ossl::Provider provider;
    return VerifyInstallPackage(path, checks, provider);
}

StagedCopy CopyAndVerifyStagedFile(const utf_string& staged, const fs::path& copy, mode_t mode,
                                   const InstallPackageChecks_t& checks, utf_string& reason) {
    const auto refuse = [&reason](const utf_string& why) {
        reason = why;
        return StagedCopy::refused;
    };
    ywCore::UniqueFd source(
        ::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source && errno == ENOENT) {
        reason = "package file does not exist";
        return StagedCopy::missing;
    }
    struct stat status {};
    if ((!source && errno == ELOOP) ||
        (source && (::fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode)))) {
        return refuse("package is not a regular file");
    }
    if (!source) return refuse("package cannot be read");
    ywCore::UniqueFd target(
        ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!target) return refuse("package cannot be copied");
    std::vector<char> chunk(65536);
    for (;;) {
        const ssize_t n = ::read(source.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse("package cannot be read");
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t written =
                ::write(target.get(), chunk.data() + done, static_cast<std::size_t>(n - done));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return refuse("package cannot be copied");
            done += written;
        }
    }
    if (target.close() != 0) return refuse("package cannot be copied");
    const InstallPackageVerdict_t verdict = VerifyFile(copy.string(), checks);
    reason = verdict.reason;
    return verdict.verified ? StagedCopy::verified : StagedCopy::refused;
}

}  // namespace ywPluginManager
