#include "Agent.Discovery.Plugin/ScratchFolder.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "core/errors/ErrorText.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"

namespace zvDiscovery {

namespace fs = boost::filesystem;

utf_string ScratchFolder() {
    const fs::path folder = fs::path(zv::directories::GetTempDirectory()) / "Discovery";
    boost::system::error_code ec;
    if (fs::create_directories(folder, ec)) {
        fs::permissions(folder, fs::perms::owner_all, ec);
    }
    if (ec) {
        YW_LOG_WARN << "folder [" << folder.string()
                    << "] cannot be made: " << zv::FormatErrorCodeMessage(ec);
    }
    return folder.string();
}

void SweepScratchFolder() {
    const utf_string folder = ScratchFolder();
    boost::system::error_code ec;
    std::size_t removed = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        boost::system::error_code removeError;
        fs::remove_all(it->path(), removeError);
        if (removeError) {
            YW_LOG_WARN << "left over [" << it->path().string()
                        << "] cannot be removed: " << zv::FormatErrorCodeMessage(removeError);
        } else {
            ++removed;
        }
    }
    if (ec) YW_LOG_WARN << "folder [" << folder << "]: " << zv::FormatErrorCodeMessage(ec);
    YW_LOG_INFO << "folder [" << folder << "], left over entries removed [" << removed << "]";
}

}  // namespace zvDiscovery
