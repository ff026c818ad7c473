#pragma once
// The address under which both ends of an endpoint bind and connect the
// socket file of their pair. A Unix-domain address holds a path of at most
// 107 bytes, far less than a deep application-data folder needs, so a path
// that does not fit is reached through a descriptor of its folder instead:
// "/proc/self/fd/<n>/" + file name. bind and connect resolve that through
// the descriptor, so the file still lives in the folder itself, under the
// folder's mode, and the real path stays the name of the file for removal
// and for texts.
#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "core/host/UniqueFd.h"

namespace zvIPC {

class IpcSocketAddress {
public:
    // The address of the file `name` in `folder`: the path itself when it
    // fits, otherwise the short form through a descriptor of the folder,
    // either `folderFd` (the caller's, which must stay open while the
    // address is used) or, when that is -1, one opened here and held as long
    // as this object. Throws w32_exception: 27 with "socket path [" + path +
    // "] exceeds the limit of [107] bytes" when the short form does not fit
    // either, or cannot be used because this process's descriptors cannot
    // be reached by path (no /proc); the errno, naming the folder, when the
    // folder cannot be opened.
    IpcSocketAddress(const std::string& folder, const std::string& name, int folderFd = -1);

    IpcSocketAddress(const IpcSocketAddress&) = delete;
    IpcSocketAddress& operator=(const IpcSocketAddress&) = delete;

    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&m_address); }
    socklen_t Size() const { return sizeof(m_address); }
    // What the address holds: the file's path or its short form.
    std::string Text() const { return m_address.sun_path; }
    // The file's own path in its folder.
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    sockaddr_un m_address{};
    // Opened here for the short form when the caller gave no descriptor.
    ywCore::UniqueFd m_ownFolder;
};

// The folder through which this process reaches its own descriptors by path
// ("/proc/self/fd"). Tests only: a folder that does not exist stands for a
// system without /proc. Call before any address is made.
void SetDescriptorFolder(const std::string& folder);

}  // namespace zvIPC
