// "AgentUpgrade": the agent's updater started for an installer in the
// staging folder, once the installer proved to be one the agent may
// install. The updater installs as root, so nothing starts for a path the
// agent did not register or for bytes nobody vouched for. Once the updater
// has its copy, the staged installer and what earlier upgrades left in the
// staging folder go.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Agent.Discovery.Plugin/AgentRequestPaths.h"
#include "Agent.Discovery.Plugin/MessageHandler.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "Agent.PluginManager.lib/deployment/StagedFile.h"
#include "CertMgtX509/VerifyInstallPackage.h"
#include "Provision.Client.Lib/install/UpdaterHelper.h"
#include "core/base/types.h"
#include "core/host/FileTrust.h"
#include "core/host/UniqueFd.h"
#include "core/logging/EventLogger.h"
#include "core/logging/logsite.h"
#include "core/text/JsonMembers.h"

namespace {

namespace fs = boost::filesystem;

constexpr char kEventSource[] = "Zorvik Agent";
constexpr unsigned long kUpgradeRefused = 13;

constexpr unsigned long kUpgradeInProgress = 1618;
// The private folders of installer copies in the staging folder.
constexpr char kCopyFolderPrefix[] = ".agent-upgrade-";
constexpr char kAgentPackageName[] = "zviagent";

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the name when it still is that regular file; a link or a file put
// there since is left alone.
void RemoveIfSame(const fs::path& path, const struct stat& expected, const char* what) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || !SameFile(now, expected)) {
        return;
    }
    if (::unlink(path.c_str()) != 0) {
        const int error = errno;
        YW_LOG_WARN << what << " [" << path.string() << "] cannot be removed, errno [" << error
                    << "]";
        return;
    }
    YW_LOG_INFO << what << " [" << path.string() << "] removed";
}

// A regular file that the agent or root wrote and that begins as a package
// file does (a Debian archive or an RPM package); `info` describes it.
bool IsTrustedPackageFile(const fs::path& path, struct stat& info) {
    const ywCore::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        !ywCore::IsTrustedOwnerAndMode(info)) {
        return false;
    }
    char head[8] = {};
    ssize_t n;
    do {
        n = ::read(fd.get(), head, sizeof(head));
    } while (n < 0 && errno == EINTR);
    return (n == 8 && std::memcmp(head, "!<arch>\n", 8) == 0) ||
           (n >= 4 && std::memcmp(head, "\xed\xab\xee\xdb", 4) == 0);
}

// The staging folder also holds the plug-ins' packages: only a package file
// directly in it that the package tool names as the agent's is an installer
// of an earlier upgrade. Links and folders are never followed.
void RemoveEarlierAgentInstallers(const fs::path& staging) {
    std::vector<fs::path> files;
    boost::system::error_code ec;
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
        files.push_back(it->path());
    }
    const auto tool = zvDiscovery::AgentPackageTool();
    for (const fs::path& file : files) {
        struct stat named {};
        struct stat opened {};
        if (::lstat(file.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
            !IsTrustedPackageFile(file, opened) || !SameFile(named, opened)) {
            continue;
        }
        utf_string error;
        if (tool->QueryPackageName(file.string(), error) != kAgentPackageName) continue;
        RemoveIfSame(file, opened, "installer of an earlier upgrade");
    }
}

// The installer the updater is given: a copy of the staged one in a folder
// of its own that only this user may enter, under the installer's own file
// name (the updater's confirmation is named after it), verified there. The
// updater installs that copy as root, so bytes put under the staged name
// after the check are never what it installs. Removed again unless kept.
class InstallerCopy {
public:
    InstallerCopy(const utf_string& staged, const utf_string& staging,
                  const InstallPackageChecks_t& checks)
        : m_folder(fs::path(staging) / ywPluginManager::UniqueName(kCopyFolderPrefix)),
          m_staged(staged) {
        // The staged file as it was copied; it goes once the updater has the
        // copy, unless another file took its name meanwhile.
        m_stagedKnown = ::lstat(staged.c_str(), &m_stagedInfo) == 0;
        if (ywPluginManager::MakePrivateFolder(m_folder) != 0) {
            m_reason = "cannot create a private folder";
            m_folder.clear();
            return;
        }
        const fs::path copy = m_folder / fs::path(staged).filename();
        if (ywPluginManager::CopyAndVerifyStagedFile(staged, copy, 0600, checks, m_reason) ==
            ywPluginManager::StagedCopy::verified) {
            m_path = copy.string();
        }
    }
    ~InstallerCopy() {
        if (m_kept || m_folder.empty()) return;
        boost::system::error_code ec;
        fs::remove_all(m_folder, ec);
    }
    InstallerCopy(const InstallerCopy&) = delete;
    InstallerCopy& operator=(const InstallerCopy&) = delete;

    // The verified copy; empty when there is none.
    const utf_string& Path() const { return m_path; }
    // Why it was refused, or which check verified it.
    const utf_string& Reason() const { return m_reason; }
    // The updater has the copy: it stays, and copies of earlier upgrades,
    // which no updater uses any more, go, as does the staged original.
    void Keep(const utf_string& staging) {
        m_kept = true;
        ywPluginManager::SweepLeftovers(fs::path(staging), kCopyFolderPrefix, m_folder);
        if (m_stagedKnown) RemoveIfSame(m_staged, m_stagedInfo, "staged installer");
    }

private:
    fs::path m_folder;
    fs::path m_staged;
    struct stat m_stagedInfo {};
    bool m_stagedKnown = false;
    utf_string m_path;
    utf_string m_reason;
    bool m_kept = false;
};

void ReportEvent(unsigned long code, const utf_string& text) {
    ywCore::EventLogger_t events(kEventSource);
    if (code == 0) {
        events.ReportInformation(text);
    } else {
        events.ReportError(text);
    }
}

}  // namespace

bool MessageHandler::HandleAgentUpgrade(zv::agent::MessagePtr message) {
    if (message->IsResponse()) return false;
    const zvDiscovery::AgentPackageGate::Scope gate(m_agentPackageGate, message->GetMessageType(),
                                                    message->GetMessageId());

    zv::rjson request = zv::rjson::parse(message->GetMessageData());
    const utf_string installer =
        ywCore::GetOrAddJsonMember(request, "InstallerFileName").to_string();
    const utf_string agentPath = ywCore::GetOrAddJsonMember(request, "AgentPath").to_string();
    InstallPackageChecks_t checks;
    checks.sha256 = ywCore::GetOrAddJsonMember(request, "sha256").to_string();
    checks.signature = ywCore::GetOrAddJsonMember(request, "signature").to_string();
    // The agent names the channel; it applied its own channel rule before
    // it named an installer itself ("agent").
    const utf_string channel = message->GetAgentMessage().GetValue("_origin_channel");
    checks.authenticatedChannel = channel == "agent" || channel == "server";
    checks.signerCertificatePath = AgentInstallSignerPath();

    const utf_string registeredAgent = zvDiscovery::RegisteredAgentPath();
    const utf_string staging = zvDiscovery::RegisteredStagingFolder();
    ProvisionClientLib::UpdaterHelper::Result_t result{kUpgradeRefused, {}};
    utf_string stagedInstaller;
    bool updaterHasCopy = false;
    if (!gate.Holder().empty()) {
        result = {kUpgradeInProgress, zvDiscovery::NotStartedText("Agent upgrade", gate.Holder())};
        YW_LOG_ERROR << result.second;
    } else if (!zvDiscovery::IsAgentProgram(agentPath, registeredAgent)) {
        result.second = zvDiscovery::NotAgentProgramText(agentPath, registeredAgent);
        YW_LOG_ERROR << result.second;
    } else if ((stagedInstaller = zvDiscovery::ResolveStagedInstaller(installer, staging))
                   .empty()) {
        result.second = zvDiscovery::NotStagedInstallerText(installer, staging);
        YW_LOG_ERROR << result.second;
    } else if (InstallerCopy copy(stagedInstaller, staging, checks); copy.Path().empty()) {
        result.second = "install file [" + installer + "] could not be verified";
        YW_LOG_ERROR << result.second << ": " << copy.Reason();
    } else {
        YW_LOG_INFO << "installer [" << stagedInstaller << "] verified as [" << copy.Path()
                    << "]: " << copy.Reason();
        const ywCore::event_handle_t shutdown =
            ZorvikAgentPluginClientImpl::TaskExecuter::instance()
                ->GetScheduler()
                .GetThreadpool()
                .GetShutdownEvent();
        result = ProvisionClientLib::UpdaterHelper::StartAgentUpdater(registeredAgent, copy.Path(),
                                                                      shutdown);
        // An updater that was started but whose confirmation did not come
        // (late, or missed as this plug-in stops) may still install the copy.
        if (result.first == 0 || result.first == WAIT_TIMEOUT) {
            copy.Keep(staging);
            updaterHasCopy = true;
        }
    }
    ReportEvent(result.first, result.second);

    zv::rjson answer = zv::rjson::object();
    // The code's low 32 bits as a signed number: a failed HRESULT stays
    // negative.
    answer.add("errorCode", static_cast<std::int32_t>(static_cast<std::uint32_t>(result.first)));
    answer.add("errorMessage", result.second);
    zv::agent::MessagePtr response = m_plugin.CreateResponse(message);
    response->SetMessageData(ywCore::JsonToString(answer));
    SendMessage(response);
    // After the answer: the package tool reads each candidate.
    if (updaterHasCopy) RemoveEarlierAgentInstallers(fs::path(stagedInstaller).parent_path());
    return true;
}
