#include "Agent.Service.Lib/upgrade/AgentUpgradeWork.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/scope_exit.hpp>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/routing/AgentNotifications.h"
#include "AsyncRpcCommon/message/TimeText.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "core/errors/ErrorText.h"
#include "core/errors/exceptions.h"
#include "core/host/UniqueFd.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/security/hash.h"
#include "core/text/codecs.h"
#include "core/text/rjson.h"
#include "core/threading/IThreadpool.h"

namespace amc = AgentMessageConstants;
using ywAsyncRpcCommon::AgentMessage_t;

namespace {

// Hours, minutes and seconds, with six digits of fraction when there is one.
utf_string DurationText(double seconds) {
    const auto micros = static_cast<std::int64_t>(std::llround(seconds * 1e6));
    return boost::posix_time::to_simple_string(boost::posix_time::microseconds(micros));
}

// The lower-case hex SHA-256 of what the descriptor reads to its end; empty
// when it cannot be read.
utf_string Sha256Of(int fd) {
    zv::crypt::ossl::HashImpl hash(nullptr, "SHA256");
    std::vector<unsigned char> chunk(65536);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) return utf_string();
        if (n == 0) break;
        hash.update(chunk.data(), static_cast<std::size_t>(n));
    }
    const std::vector<unsigned char> digest = hash.get();
    return ywCore::BytesToHexString(digest.data(), digest.size(), false, false);
}

}  // namespace

AgentUpgradeWork::AgentUpgradeWork(AgentUpgradeInstaller_t installer,
                                   ywAsyncRpcCommon::ReceivedTask_ptr_t task,
                                   const utf_string& deviceId, const utf_string& taskId,
                                   IAgentUpgradeAgent& agent, AgentUpgradeWaits_t waits)
    : threadwork("AgentUpgradeWork"),
      m_installer(std::move(installer)),
      m_task(std::move(task)),
      m_deviceId(deviceId),
      m_taskId(taskId),
      m_agent(agent),
      m_waits(waits) {}

void AgentUpgradeWork::execute() {
    const std::pair<bool, double> allowed = m_agent.IsAgentUpdaterAllowed();
    if (!allowed.first) {
        YW_LOG_INFO << "deviceID [" << m_deviceId << "], TaskID [" << m_taskId
                    << "] work was ignored: already in progress, elapsed ["
                    << DurationText(allowed.second) << "] sec(s)";
        return;
    }
    const ywCore::event_handle_t shutdownEvent = GetThreadpoolRef().GetShutdownEvent();
    WaitForTask(shutdownEvent);

    const utf_string path = m_installer.file ? m_installer.file->GetFileName() : utf_string();
    if (!IsInstallerUnchanged()) {
        YW_LOG_ERROR << "installer file [" << path
                     << "] changed or moved after verification, upgrade not started";
        return;
    }

    AgentMessage_t request = BuildRequest();
    // The reply is consumed by this wait and reaches no handler.
    const auto waiter = std::make_shared<ywAsyncRpcCommon::WaitableEvent>(
        request.GetMessageId(), ywAsyncRpcCommon::kResponseConsumed, nullptr);
    ywAsyncRpcCommon::IMessageResponseQueue& queue = m_agent.GetResponseQueue();
    queue.Add(waiter);
    BOOST_SCOPE_EXIT_ALL(&queue, &waiter) {
        queue.Remove(waiter->GetMessageId());
    };

    YW_LOG_INFO << "pluginId [" << amc::kRecipientDiscovery
                << "], sending agent upgrade message: " << request.ToString(false);
    m_agent.RouteMessage(request);

    const ywCore::event_handle_t handles[] = {waiter->GetEvent().GetHandle(), shutdownEvent};
    const DWORD result = ywCore::WaitForMultipleEvents(2, handles, false, m_waits.replyMs);
    YW_LOG_INFO << "pluginId [" << amc::kRecipientDiscovery
                << "], agent upgrade message wait code [" << result << "]";
    if (result != 0) return;
    ProcessReply(waiter->GetResponse());
}

void AgentUpgradeWork::WaitForTask(const ywCore::event_handle_t& shutdownEvent) {
    if (!m_task) {
        YW_LOG_INFO << "deviceID [" << m_deviceId << "], TaskID [" << m_taskId
                    << "], task was not found, starting upgrade service...";
        return;
    }
    ywAsyncRpcCommon::ReceivedTaskData& task = m_task->GetData();
    while (!task.IsCanceled()) {
        const ywCore::event_handle_t handles[] = {task.GetCancelEvent(), shutdownEvent};
        const DWORD result = ywCore::WaitForMultipleEvents(2, handles, false, m_waits.taskSliceMs);
        YW_LOG_INFO << "deviceID [" << m_deviceId << "], TaskID [" << m_taskId
                    << "], waiting for task to complete, wait code [" << result << "]";
        if (result == 0) {
            YW_LOG_INFO << "deviceID [" << m_deviceId << "], TaskID [" << m_taskId
                        << "], task completed, starting upgrade service...";
            break;
        }
        if (result != WAIT_TIMEOUT) {
            throw w32_exception("AgentUpgradeWork - Failed to wait for task completion", result);
        }
    }
    m_task.reset();
}

bool AgentUpgradeWork::IsInstallerUnchanged() const {
    if (!m_installer.file || m_installer.sha256.size() != 64) return false;
    const boost::filesystem::path path(m_installer.file->GetFileName());
    const boost::filesystem::path name = path.filename();
    if (path.parent_path() != m_installer.stagingDirectory || name.empty() || name == "." ||
        name == "..") {
        return false;
    }
    const ywCore::UniqueFd folder(
        ::open(m_installer.stagingDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return false;
    const ywCore::UniqueFd file(
        ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const utf_string actual = Sha256Of(file.get());
    return actual.size() == m_installer.sha256.size() &&
           CRYPTO_memcmp(actual.data(), m_installer.sha256.data(), actual.size()) == 0;
}

AgentMessage_t AgentUpgradeWork::BuildRequest() const {
    const utf_string deviceId = m_agent.DeviceID();
    return NewAgentMessage(deviceId, deviceId, amc::kRecipientDiscovery, amc::kTypeAgentUpgrade,
                           amc::kDefaultMessageTimeout,
                           zv::rjson::object()
                               .add("AgentPath", zv::directories::GetProgramPath())
                               .add("InstallerFileName", m_installer.file->GetFileName())
                               .add("sha256", m_installer.sha256)
                               .write());
}

void AgentUpgradeWork::ProcessReply(const AgentMessage_t& reply) const {
    YW_LOG_INFO << "pluginId [" << amc::kRecipientDiscovery
                << "], agent upgrade response message: " << reply.ToString(true);
    if (!reply.IsValidResponse()) return;
    const utf_string data = reply.GetMessageData();
    if (data.empty()) return;
    const zv::rjson json = zv::rjson::parse(data);
    // Numbers that are no 32-bit integers (1.5, 1e3, 4294967296) fail as a
    // text would.
    const std::int32_t code =
        json.is_object() && json.has(amc::kErrorCode) ? json.at(amc::kErrorCode).to_int32() : 0;
    if (code != 0) {
        YW_LOG_WARN << "deviceID [" << m_deviceId << "], TaskID [" << m_taskId
                    << "], Agent Update failed with error code [0x" << std::hex
                    << static_cast<std::uint32_t>(code) << std::dec << "]";
    }
}
