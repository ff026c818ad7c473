#include "Agent.Service.Lib/interim/InstallWorkStandIn.h"

#include <boost/filesystem.hpp>

#include "core/logging/logsite.h"

namespace ProvisionClientLib {

void InstallWork::DeleteFiles(const utf_string& path, bool directoryItself) {
    if (path.empty()) return;
    namespace fs = boost::filesystem;
    boost::system::error_code ec;
    // remove_all removes a symbolic link as a link and never descends
    // through one; the contents alone are taken only of a real directory.
    if (directoryItself) {
        fs::remove_all(path, ec);
    } else if (fs::is_directory(fs::symlink_status(path, ec))) {
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            fs::remove_all(it->path(), ec);
            if (ec) break;
        }
    }
    if (ec && ec != boost::system::errc::no_such_file_or_directory) {
        YW_LOG_WARN << "failed to delete [" << path << "], error [" << ec.message() << "]";
    }
}

}  // namespace ProvisionClientLib
