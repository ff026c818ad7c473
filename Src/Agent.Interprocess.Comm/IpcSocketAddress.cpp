#include "Agent.Interprocess.Comm/IpcSocketAddress.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Agent.Interprocess.Comm/Limits.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace zvIPC {

namespace {

std::string& DescriptorFolder() {
    static std::string folder = "/proc/self/fd";
    return folder;
}

[[noreturn]] void ThrowTooLong(const std::string& path) {
    throw w32_exception("socket path [" + path + "] exceeds the limit of [" +
                            std::to_string(sizeof(sockaddr_un::sun_path) - 1) + "] bytes",
                        kErrorTooLarge);
}

// True when the descriptor's link under the descriptor folder leads to the
// descriptor's own folder: without /proc (or with something else mounted
// there) the short form would name another file or none.
bool ReachableByPath(int fd, const std::string& link) {
    struct stat viaLink {};
    struct stat direct {};
    if (::stat(link.c_str(), &viaLink) != 0) {
        YW_LOG_WARN << "descriptor folder [" << DescriptorFolder()
                    << "] cannot be used: " << std::strerror(errno);
        return false;
    }
    if (::fstat(fd, &direct) != 0 || viaLink.st_dev != direct.st_dev ||
        viaLink.st_ino != direct.st_ino) {
        YW_LOG_WARN << "descriptor folder [" << DescriptorFolder()
                    << "] does not lead to this process's descriptors";
        return false;
    }
    return true;
}

}  // namespace

IpcSocketAddress::IpcSocketAddress(const std::string& folder, const std::string& name, int folderFd)
    : m_path(folder + "/" + name) {
    m_address.sun_family = AF_UNIX;
    std::string text = m_path;
    if (text.size() >= sizeof(m_address.sun_path)) {
        if (folderFd < 0) {
            m_ownFolder.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!m_ownFolder) {
                const int error = errno;
                throw w32_exception(
                    "cannot open socket folder [" + folder + "]: " + std::strerror(error),
                    static_cast<unsigned long>(error));
            }
            folderFd = m_ownFolder.get();
        }
        const std::string link = DescriptorFolder() + "/" + std::to_string(folderFd);
        text = link + "/" + name;
        if (text.size() >= sizeof(m_address.sun_path)) ThrowTooLong(m_path);
        if (!ReachableByPath(folderFd, link)) ThrowTooLong(m_path);
        YW_LOG_VERBOSE << "socket path [" << m_path << "] reached as [" << text << "]";
    }
    std::memcpy(m_address.sun_path, text.data(), text.size());
}

void SetDescriptorFolder(const std::string& folder) {
    DescriptorFolder() = folder;
}

}  // namespace zvIPC
