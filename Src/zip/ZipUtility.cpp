#include "zip/ZipUtility.h"

#include <boost/filesystem/operations.hpp>

#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "zip/ZipFile.h"

namespace zvZip {
namespace ZipUtility {

namespace {

constexpr DWORD kCodeNotFound = 2;
constexpr DWORD kCodeExists = 17;
constexpr DWORD kCodeCannotOpen = 77;

}  // namespace

void ZipFilesFromDirectory(const utf_string& folder, const utf_string& zipPath, bool recurse,
                           bool overwriteExistingZip) {
    namespace fs = boost::filesystem;
    YW_LOG_VERBOSE << "Folder [" << folder << "], Zip [" << zipPath << "], recurse ["
                   << (recurse ? 1 : 0) << "], overwriteExistingZip ["
                   << (overwriteExistingZip ? 1 : 0) << "]";
    boost::system::error_code error;
    if (fs::exists(fs::symlink_status(zipPath, error)) && !overwriteExistingZip) {
        const utf_string text = "Specified already exists [" + zipPath + "].";
        YW_LOG_WARN << text;
        throw w32_exception(text, kCodeExists);
    }
    if (!fs::exists(fs::status(folder, error))) {
        const utf_string text = "Specified folder not found [" + folder + "]. No files to zip.";
        YW_LOG_WARN << text;
        throw w32_exception(text, kCodeNotFound);
    }

    se_exception_initializer guard;
    try {
        ZipFile archive(overwriteExistingZip ? Overwrite | BestSpeed : Append | BestSpeed);
        if (archive.Open(zipPath) != 0) {
            throw w32_exception("failed to open zip file [" + zipPath + "]", kCodeCannotOpen);
        }
        archive.AddDirectory(folder, ".*", recurse);
        // The central directory is written here: a failure now leaves no
        // usable archive.
        const auto status = static_cast<std::int64_t>(archive.Close());
        if (status != 0) {
            throw w32_exception(
                "failed to close zip file [" + zipPath + "], rc [" + std::to_string(status) + "]",
                static_cast<DWORD>(status));
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        const utf_string text =
            utf_string(__PRETTY_FUNCTION__) + " - Exception caught: " + guard.GetErrorText();
        YW_LOG_WARN << text;
        throw w32_exception(text, guard.GetErrorCode(0));
    }
}

}  // namespace ZipUtility
}  // namespace zvZip
