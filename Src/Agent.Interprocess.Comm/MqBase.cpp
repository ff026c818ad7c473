#include "Agent.Interprocess.Comm/MqBase.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstring>

#include "Agent.Interprocess.Comm/IpcSocketAddress.h"
#include "Agent.Interprocess.Comm/Limits.h"
#include "core/errors/exceptions.h"
#include "core/host/PathNames.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/threading/ProcessSettings.h"

namespace zvIPC {

namespace {

const char kSocketFolderName[] = "ipc";

[[noreturn]] void ThrowErrno(const std::string& what, int error) {
    throw w32_exception(what + ": " + std::strerror(error), static_cast<unsigned long>(error));
}

// The endpoint comes from the plug-in's configuration: a name that would
// reach outside the socket folder (a "/", a control character) is refused.
void CheckPairName(const std::string& pairName) {
    if (!ywCore::IsSinglePathComponent(pairName, false)) {
        YW_LOG_ERROR << "socket name [" << pairName << "] is not a single file name, refused";
        throw w32_exception("socket name [" + pairName + "] is not a single file name",
                            kErrorMalformed);
    }
}

// The folder of the sockets: the effective user's alone (0700). Returns the
// descriptor of the folder it checked, for the socket to be made in.
ywCore::UniqueFd MakeSocketFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno == ENOENT) {
        boost::system::error_code ec;
        boost::filesystem::create_directories(boost::filesystem::path(folder).parent_path(), ec);
        if (ec) {
            throw w32_exception(
                "cannot create folder of socket folder [" + folder + "]: " + ec.message(),
                static_cast<unsigned long>(ec.value()));
        }
        ::mkdir(folder.c_str(), 0700);
    }
    ywCore::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) ThrowErrno("cannot open socket folder [" + folder + "]", errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        ThrowErrno("cannot stat socket folder [" + folder + "]", errno);
    if (st.st_uid != ::geteuid()) {
        YW_LOG_ERROR << "socket folder [" << folder << "] belongs to another user, refused";
        throw w32_exception("socket folder [" + folder + "] belongs to another user",
                            kErrorForeignObject);
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        ThrowErrno("cannot restrict socket folder [" + folder + "]", errno);
    }
    return fd;
}

}  // namespace

MqBase::MqBase(const std::string& endpoint, const std::string& suffix, NameHelper::mq_t inRole,
               NameHelper::mq_t outRole, std::uint64_t queueLength, std::uint64_t maxMessageSize)
    : m_suffix(suffix),
      m_endpoint(endpoint),
      m_pairName(NameHelper::PairName(endpoint, suffix)),
      m_socketPath(SocketFolder() + "/" + m_pairName),
      m_queueLength(queueLength),
      m_maxMessageSize(maxMessageSize),
      m_stream(m_socketPath, maxMessageSize) {
    YW_LOG_VERBOSE << "endpoint [" << endpoint << "], suffix [" << suffix << "], in type ["
                   << inRole << "], out type [" << outRole << "], queue length [" << queueLength
                   << "], max message size [" << maxMessageSize << "]";
}

MqBase::~MqBase() = default;

std::string MqBase::SocketFolder() {
    std::string folder = zv::directories::GetAppDataDirectory();
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + kSocketFolderName;
}

void MqBase::CreateSocket() {
    YW_LOG_VERBOSE << "queue [" << m_socketPath << "], queue length [" << m_queueLength
                   << "], max message size [" << m_maxMessageSize << "]";
    CheckPairName(m_pairName);
    const std::string folderPath = SocketFolder();
    const ywCore::UniqueFd folder = MakeSocketFolder(folderPath);
    // Bound in the folder just checked, whatever its path's length.
    const IpcSocketAddress address(folderPath, m_pairName, folder.get());
    ywCore::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) ThrowErrno("cannot create socket [" + m_socketPath + "]", errno);
    if (::bind(listener.get(), address.Get(), address.Size()) != 0) {
        ThrowErrno("cannot bind socket [" + m_socketPath + "]", errno);
    }
    struct stat st {};
    if (::fstatat(folder.get(), m_pairName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        m_boundDevice = st.st_dev;
        m_boundInode = st.st_ino;
        m_bound = true;
    }
    // Bound with the umask's mode; nobody else can reach into the folder
    // before this.
    if (::fchmodat(folder.get(), m_pairName.c_str(),
                   static_cast<mode_t>(ywCore::GetDefaultAccessMode()), 0) != 0) {
        ThrowErrno("cannot restrict socket [" + m_socketPath + "]", errno);
    }
    const int backlog = static_cast<int>(std::min<std::uint64_t>(m_queueLength, SOMAXCONN));
    if (::listen(listener.get(), backlog > 0 ? backlog : 1) != 0) {
        ThrowErrno("cannot listen on socket [" + m_socketPath + "]", errno);
    }
    m_stream.SetListener(std::move(listener));
}

void MqBase::Connect() {
    YW_LOG_VERBOSE << "queue [" << m_socketPath << "]";
    CheckPairName(m_pairName);
    // Computed as the server end computes it; a folder descriptor this needs
    // is held only until the connection is made.
    const IpcSocketAddress address(SocketFolder(), m_pairName);
    ywCore::UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection) ThrowErrno("cannot create socket [" + m_socketPath + "]", errno);
    int result;
    do {
        result = ::connect(connection.get(), address.Get(), address.Size());
    } while (result != 0 && errno == EINTR);
    if (result != 0) ThrowErrno("cannot connect to socket [" + m_socketPath + "]", errno);
    // Nothing is sent to a socket that neither this user nor root listens
    // on, wherever its folder lets it appear.
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        ThrowErrno("cannot tell the owner of socket [" + m_socketPath + "]", errno);
    }
    if (peer.uid != ::geteuid() && peer.uid != 0) {
        const std::string text = "socket [" + m_socketPath + "] belongs to uid [" +
                                 std::to_string(peer.uid) + "], pid [" + std::to_string(peer.pid) +
                                 "], not to this user or root, refused";
        YW_LOG_ERROR << text;
        throw w32_exception(text, kErrorForeignObject);
    }
    m_stream.Attach(std::move(connection));
}

void MqBase::RemoveSocket() noexcept {
    // A name that reaches outside the socket folder is never acted on.
    const bool result =
        ywCore::IsSinglePathComponent(m_pairName, false) && ::unlink(m_socketPath.c_str()) == 0;
    YW_LOG_VERBOSE << "queue [" << m_socketPath << "], result [" << (result ? 1 : 0) << "]";
}

void MqBase::RemoveOwnSocket() noexcept {
    struct stat st {};
    // A later server end of the same endpoint may have put its own there.
    if (m_bound && ::lstat(m_socketPath.c_str(), &st) == 0 && st.st_dev == m_boundDevice &&
        st.st_ino == m_boundInode) {
        RemoveSocket();
    } else {
        YW_LOG_VERBOSE << "queue [" << m_socketPath << "], result [0]";
    }
    m_bound = false;
}

void MqBase::ResizeBuffer(std::uint64_t size) {
    // Left uninitialised: only the pages a message reaches become resident.
    m_buffer.resize(size == 0 ? m_maxMessageSize : size);
}

std::string MqBase::WaitingForClientText() const {
    return "Waiting for client to connect, endpoint in [" + m_socketPath + "], endpoint out [" +
           m_socketPath + "]";
}

}  // namespace zvIPC
