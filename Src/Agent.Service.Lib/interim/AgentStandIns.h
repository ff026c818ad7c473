#pragma once
// Stand-ins of the parts of the agent that later work builds. Each class
// keeps the operations the agent state and the service object call, and
// records or logs what it is asked, so the start and stop sequences run end
// to end. What replaces each is named at the class.
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/processors/AsyncExchangeClient.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "Provision.Client.Lib/ConnectionTargets.h"
#include "core/base/types.h"
#include "core/text/lessiPred.h"
#include "core/threading/ResetEvents.h"
#include "core/threading/threadwork.h"

class TaskExecuter;

// Replaced when the local HTTP(S) server is built: binds and listens on the
// port, so that a taken port fails as the real server would; serves nothing.
namespace http {
namespace server3 {
class server {
public:
    // Throws w32_exception with the error number when the socket cannot be
    // made, bound or put to listening.
    server(const utf_string& address, std::uint16_t port, const utf_string& docRoot,
           std::size_t threads, bool secure);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;
    void run(bool wait);
    void handle_stop();
    // The port bound (the one chosen by the system for port 0).
    std::uint16_t port() const { return m_port; }

private:
    std::mutex m_lock;
    int m_fd = -1;
    std::uint16_t m_port;
};
}  // namespace server3
}  // namespace http

// Replaced when the server connections (provisioning and post-registration
// works) are built: each work logs that it ran and ends.
class StandInWork : public ywCore::threadwork {
public:
    explicit StandInWork(const utf_string& name) : threadwork(name) {}
    void execute() override;
};
