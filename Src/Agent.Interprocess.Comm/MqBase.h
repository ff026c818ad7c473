#pragma once
// One endpoint's channel as seen from one end: a Unix-domain stream socket
// named after the pair ("Zorvik.ipc." + endpoint) in the folder "ipc" under
// the application-data directory, and the buffer that a request is received
// into and a reply is built in.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Agent.Interprocess.Comm/IpcExchangeSerializer.h"
#include "Agent.Interprocess.Comm/IpcNames.h"
#include "Agent.Interprocess.Comm/MqIo.h"

namespace zvIPC {

class MqBase : public MqIoBase {
public:
    // Stores the fields and computes the socket's path; opens nothing.
    // queueLength is the backlog of waiting connections at the server end.
    MqBase(const std::string& endpoint, const std::string& suffix, NameHelper::mq_t inRole,
           NameHelper::mq_t outRole, std::uint64_t queueLength, std::uint64_t maxMessageSize);
    virtual ~MqBase();

    MqBase(const MqBase&) = delete;
    MqBase& operator=(const MqBase&) = delete;

    // The server end: makes the socket folder (0700) when missing, removes
    // whatever is left under the socket's name, then binds the socket (0600)
    // and listens. A path too long for a socket address is bound through the
    // folder's descriptor (IpcSocketAddress). Throws w32_exception when the
    // endpoint would make the name more than one file name (22), the name
    // does not fit a socket address even that way (27), the folder belongs
    // to another user (13), or a step fails (its errno).
    void CreateSocket();
    // The client end: connects to the server end's socket, through the same
    // address the server end binds; throws w32_exception (22 and 27 as
    // above, or the errno of connect) naming the path. A socket whose
    // listening process (SO_PEERCRED) is neither this user nor root is
    // refused before anything is sent: 13, with a line naming the path and
    // that owner.
    void Connect();
    // Removes the socket's name, whatever it is (left by an earlier run);
    // never throws.
    void RemoveSocket() noexcept;
    // Removes the socket's name only while it is still the socket this end
    // made; never throws.
    void RemoveOwnSocket() noexcept;
    // 0 sizes the buffer to the largest message; added bytes are left
    // uninitialised (every read is bounded by what was received).
    void ResizeBuffer(std::uint64_t size);
    std::string WaitingForClientText() const;

    const std::string& PairName() const { return m_pairName; }
    // The socket folder and the socket, from GetAppDataDirectory.
    static std::string SocketFolder();
    const std::string& SocketPath() const { return m_socketPath; }
    std::uint64_t QueueLength() const { return m_queueLength; }
    std::uint64_t MaxMessageSize() const { return m_maxMessageSize; }
    IpcExchangeSerializer::buffer_t& Buffer() { return m_buffer; }
    MqStream& Stream() { return m_stream; }

private:
    std::string m_suffix;
    std::string m_endpoint;
    std::string m_pairName;
    std::string m_socketPath;
    std::uint64_t m_queueLength;
    std::uint64_t m_maxMessageSize;
    IpcExchangeSerializer::buffer_t m_buffer;
    MqStream m_stream;
    // The file this end bound, to tell it from a later server end's.
    dev_t m_boundDevice = 0;
    ino_t m_boundInode = 0;
    bool m_bound = false;
};

}  // namespace zvIPC
