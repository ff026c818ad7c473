// Carries out a package item's action rules and removes installed plug-ins.
#include "Agent.PluginManager.lib/deployment/PluginDeploymentEngine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem.hpp>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "Agent.PluginManager.lib/deployment/StagedFile.h"
#include "Agent.PluginManager.lib/deployment/installer.h"
#include "Agent.PluginManager.lib/evaluation/DependencyDetection.h"
#include "Agent.PluginManager.lib/transactions/IPluginManagerEventListener.h"
#include "CertMgtX509/VerifyInstallPackage.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/host/PathNames.h"
#include "core/host/ReplaceFile.h"
#include "core/logging/logsite.h"
#include "core/process/ProcessPrivileges.h"
#include "core/settings/paths.h"

namespace ywPluginManager {

namespace fs = boost::filesystem;

namespace {

constexpr DWORD kUnsupportedOperation = 22;
constexpr DWORD kNoActionForFailedDetection = 2;
constexpr DWORD kOutsideThePlugin = 22;
// The staged file could not be verified; nothing of it was used.
constexpr DWORD kNotVerified = 13;
constexpr const char* kManifestSuffix = ".Agent.plugin";
// The private folders in the staging folder that hold the copy of a staged
// file while it is verified and used.
constexpr const char* kVerifyFolderPrefix = ".verify-";
// The work folders of replacements in the plug-ins folder. Each request
// takes whatever starts so for one that was interrupted, follows its journal
// and removes it: no plug-in's folder or manifest may be named so.
constexpr const char* kInstallFolderPrefix = ".install-";

// Deletes the directory when the scope ends, on every path.
class automaticDirDeletor {
public:
    automaticDirDeletor(utf_string path, ywCore::event_handle_t shutdownEvent)
        : m_path(std::move(path)), m_shutdownEvent(std::move(shutdownEvent)) {}
    ~automaticDirDeletor() {
        se_exception_initializer guard;
        try {
            if (!m_path.empty()) PluginDeploymentEngine::deleteDir(m_path, m_shutdownEvent);
        }
        YW_GUARD_CATCH(guard)
        if (guard.size() != 0) {
            YW_LOG_WARN << "failed to delete the plugin directory [" << m_path
                        << "], error: " << guard.GetErrorText();
        }
    }
    automaticDirDeletor(const automaticDirDeletor&) = delete;
    automaticDirDeletor& operator=(const automaticDirDeletor&) = delete;

    void setPath(const utf_string& path) { m_path = path; }

private:
    utf_string m_path;
    ywCore::event_handle_t m_shutdownEvent;
};

utf_string Staging(IPluginManagerEventListener& listener) {
    std::lock_guard<std::recursive_mutex> lock(listener.directoryLock);
    return listener.stagingDirectory;
}

utf_string Plugins(IPluginManagerEventListener& listener) {
    std::lock_guard<std::recursive_mutex> lock(listener.directoryLock);
    return listener.pluginsDirectory;
}

utf_string TypeText(const packageitem& package) {
    return packageitem::convertpackagetypeToString(package.type);
}

utf_string RuleLine(const ActionRule& rule, std::uint64_t count) {
    std::ostringstream text;
    text << "RuleType [" << static_cast<int>(rule.ruleType) << "], actionType [" << rule.uninstall
         << "], binary [" << rule.binary << "], binaryRequired [" << (rule.binaryRequired ? 1 : 0)
         << "], commandLine [" << rule.commandline << "], rule count [" << count << "]";
    return text.str();
}

std::set<utf_string> CodeSet(const utf_string& codes) {
    std::vector<utf_string> parts;
    boost::algorithm::split(parts, codes, boost::algorithm::is_any_of(","),
                            boost::algorithm::token_compress_on);
    return std::set<utf_string>(parts.begin(), parts.end());
}

// The components of the absolute path once links are resolved, without
// empty and "." ones; false when it cannot be resolved. The root is given as
// the base, so the working directory plays no part: a package may have
// removed it.
bool ResolvedParts(const fs::path& path, std::vector<fs::path>& parts) {
    if (!path.is_absolute()) return false;
    boost::system::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, fs::path("/"), ec);
    if (ec) return false;
    for (const fs::path& part : resolved) {
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    return true;
}

// Whether the path lies inside the base once links are resolved; `strictly`
// refuses the base itself.
bool ResolvesInside(const fs::path& base, const fs::path& path, bool strictly) {
    std::vector<fs::path> baseParts;
    std::vector<fs::path> parts;
    if (!ResolvedParts(base, baseParts) || !ResolvedParts(path, parts)) return false;
    if (parts.size() < baseParts.size() || (strictly && parts.size() == baseParts.size())) {
        return false;
    }
    return std::equal(baseParts.begin(), baseParts.end(), parts.begin());
}

// A relative name of one or more components, none of them ".." and no
// control character, that stays strictly inside the base.
bool IsRelativeInside(const fs::path& base, const utf_string& value) {
    if (value.empty() || ywCore::HasControlCharacter(value)) return false;
    const fs::path relative(value);
    if (relative.is_absolute() || relative.has_root_path()) return false;
    for (const fs::path& part : relative) {
        if (part == "..") return false;
    }
    return ResolvesInside(base, base / relative, true);
}

bool IsName(const utf_string& value) {
    return ywCore::IsSinglePathComponent(value, false) && !ywCore::HasControlCharacter(value);
}

bool IsWorkFolderName(const utf_string& name) {
    return boost::algorithm::starts_with(name, kInstallFolderPrefix);
}

// Whether the path, resolved, lies in a work folder of the plug-ins folder.
bool IsInWorkFolder(const fs::path& plugins, const fs::path& path) {
    std::vector<fs::path> baseParts;
    std::vector<fs::path> parts;
    return ResolvedParts(plugins, baseParts) && ResolvedParts(path, parts) &&
           parts.size() > baseParts.size() && IsWorkFolderName(parts[baseParts.size()].string());
}

// The first value of the item that would lead outside its directory, when
// there is one.
bool FindInvalidPath(const packageitem& package, const evaluationcontext& context,
                     const utf_string& plugins, const utf_string& staging, utf_string& invalid) {
    const auto refuse = [&invalid](const utf_string& value) {
        invalid = value;
        return true;
    };
    if (package.actionRules.empty()) return false;
    if (!IsName(package.id)) return refuse(package.id);
    const fs::path root(plugins);
    const bool privileged = boost::algorithm::iequals(package.processType, "exe") &&
                            boost::algorithm::iequals(package.runType, "privileged");
    for (const ActionRule& rule : package.actionRules) {
        if (rule.ruleType == RuleType::plugininstall) {
            if (!IsName(package.name) || IsWorkFolderName(package.name)) {
                return refuse(package.name);
            }
            if (!IsRelativeInside(fs::path(staging), rule.binary)) return refuse(rule.binary);
            const fs::path directory(package.getInstallDirectory(plugins));
            if (!package.path.empty() && !IsRelativeInside(root, package.path)) {
                return refuse(package.path);
            }
            if (!ResolvesInside(root, directory, true) || IsInWorkFolder(root, directory)) {
                return refuse(package.path);
            }
            if ((privileged || !package.fileName.empty()) &&
                !IsRelativeInside(directory, package.fileName)) {
                return refuse(package.fileName);
            }
        } else if (rule.ruleType == RuleType::fileoperation) {
            if (!package.path.empty() && !IsRelativeInside(root, package.path)) {
                return refuse(package.path);
            }
            for (const utf_string& file : rule.files) {
                if (!IsRelativeInside(root / package.path, file)) return refuse(file);
            }
        } else if (rule.ruleType == RuleType::execute && rule.binaryRequired) {
            const utf_string program =
                ywCore::ResolvePath(rule.binary, BuildWellknownPaths(context), false);
            if (!IsRelativeInside(fs::path(staging) / package.id, program)) return refuse(program);
        }
    }
    return false;
}

// Whether the two paths, resolved, are one or one lies inside the other.
bool Overlap(const fs::path& first, const fs::path& second) {
    std::vector<fs::path> firstParts;
    std::vector<fs::path> secondParts;
    if (!ResolvedParts(first, firstParts) || !ResolvedParts(second, secondParts)) return false;
    const std::size_t common = std::min(firstParts.size(), secondParts.size());
    return std::equal(firstParts.begin(), firstParts.begin() + common, secondParts.begin());
}

// The installed plug-ins as their manifests tell, read afresh, so that one
// installed earlier in the same request counts as well; unlinked again
// when done with.
class InstalledPlugins {
public:
    explicit InstalledPlugins(const utf_string& plugins)
        : m_root(plugins), m_list(AmsPackagingRequest::getInstalledPluginList(plugins)) {}
    ~InstalledPlugins() { unlinkAllDependencies(m_list.first); }
    InstalledPlugins(const InstalledPlugins&) = delete;
    InstalledPlugins& operator=(const InstalledPlugins&) = delete;

    const packages_t& packages() const { return m_list.first; }
    const PluginDeploymentEngine::manifestmap_t& manifests() const { return m_list.second; }

    // The installed plug-in of another id than `id` (letter case ignored)
    // whose install folder the path is, lies in or holds; empty when none.
    // A plug-in without a folder of its own owns none.
    utf_string FolderOwner(const utf_string& id, const fs::path& path) const {
        for (const auto& [other, item] : packages()) {
            if (boost::algorithm::iequals(other, id)) continue;
            const fs::path folder(item->getInstallDirectory(m_root.string()));
            if (ResolvesInside(m_root, folder, true) && Overlap(folder, path)) return other;
        }
        return {};
    }

private:
    fs::path m_root;
    std::pair<packages_t, PluginDeploymentEngine::manifestmap_t> m_list;
};

// What the package would take over from another installed plug-in (another
// id, letter case ignored): that plug-in's manifest, or its install folder
// (the same folder, one inside it, or one around it) for an archive, or a
// file in it for a file operation. Empty when nothing.
utf_string FindOtherOwner(const packageitem& package, const utf_string& plugins) {
    const fs::path root(plugins);
    bool writesManifest = false;
    std::vector<fs::path> targets;
    for (const ActionRule& rule : package.actionRules) {
        if (rule.ruleType == RuleType::plugininstall) {
            writesManifest = true;
            targets.emplace_back(package.getInstallDirectory(plugins));
        } else if (rule.ruleType == RuleType::fileoperation) {
            for (const utf_string& file : rule.files) targets.push_back(root / package.path / file);
        }
    }
    if (!writesManifest && targets.empty()) return {};
    const InstalledPlugins installed(plugins);
    const utf_string manifestName = package.name + kManifestSuffix;
    for (const auto& [manifest, id] : installed.manifests()) {
        if (writesManifest && !boost::algorithm::iequals(id, package.id) &&
            boost::algorithm::iequals(fs::path(manifest).filename().string(), manifestName)) {
            return "The manifest [" + manifest + "] belongs to the installed plugin [" + id + "].";
        }
    }
    for (const fs::path& target : targets) {
        if (const utf_string owner = installed.FolderOwner(package.id, target); !owner.empty()) {
            return "The path [" + target.string() + "] belongs to the installed plugin [" + owner +
                   "].";
        }
    }
    return {};
}

// The same for the manifest the archive brings, which is what gets
// installed: the agent knows the plug-in by the id and folder it names, and
// its removal deletes that folder. A manifest that cannot be read is left
// to the readers of installed manifests, which skip it. Empty when nothing.
utf_string FindOtherOwnerOfManifest(const fs::path& manifest, const packageitem& package,
                                    const utf_string& plugins) {
    boost::system::error_code ec;
    const std::uintmax_t size = fs::file_size(manifest, ec);
    utf_string text;
    if (ec || size > kMaxManifestBytes || !ywCore::ReadFileAsString(manifest.string(), text)) {
        return {};
    }
    std::optional<packageitem> claimed;
    se_exception_initializer guard;
    try {
        claimed.emplace(zv::rjson::parse(text));
    }
    YW_GUARD_CATCH(guard)
    if (!claimed) return {};
    const InstalledPlugins installed(plugins);
    if (!claimed->id.empty() && !boost::algorithm::iequals(claimed->id, package.id)) {
        for (const auto& [id, item] : installed.packages()) {
            if (boost::algorithm::iequals(id, claimed->id)) {
                return "The id [" + claimed->id +
                       "] that the package's manifest names belongs to the installed plugin [" +
                       id + "].";
            }
        }
    }
    const fs::path folder(claimed->getInstallDirectory(plugins));
    if (!ResolvesInside(fs::path(plugins), folder, true)) return {};
    const utf_string owner = installed.FolderOwner(package.id, folder);
    if (owner.empty()) return {};
    return "The path [" + folder.string() +
           "] that the package's manifest names belongs to the installed plugin [" + owner + "].";
}

// The checks a staged file of the package must pass: a signature by the
// agent's signer, or a digest that came over an authenticated channel.
InstallPackageChecks_t ChecksOf(const packageitem& package, bool authenticatedChannel) {
    InstallPackageChecks_t checks;
    if (package.packageHashType == PackageHashType::sha256) checks.sha256 = package.packageHash;
    checks.signature = package.packageSignature;
    checks.authenticatedChannel = authenticatedChannel;
    checks.signerCertificatePath = AgentInstallSignerPath();
    return checks;
}

void RefuseStagedFile(packageitem& package, const utf_string& staged, const utf_string& reason,
                      PluginDeploymentEngine::InstallResult& result) {
    package.installState = InstallState::failed;
    result.description = "Package file [" + staged + "] could not be verified: " + reason;
    YW_LOG_ERROR << result.description;
}

// Copies the staged file into the private folder and verifies the copy, so
// that what is extracted or run afterwards is exactly what was checked.
StagedCopy CopyAndVerify(packageitem& package, bool authenticatedChannel, const utf_string& staged,
                         const fs::path& copy, mode_t mode,
                         PluginDeploymentEngine::InstallResult& result) {
    utf_string reason;
    const StagedCopy outcome = CopyAndVerifyStagedFile(
        staged, copy, mode, ChecksOf(package, authenticatedChannel), reason);
    switch (outcome) {
        case StagedCopy::verified:
            YW_LOG_VERBOSE << "package file [" << staged << "] verified: " << reason;
            break;
        case StagedCopy::missing:
            YW_LOG_ERROR << "package file [" << staged << "] does not exist";
            break;
        case StagedCopy::refused:
            RefuseStagedFile(package, staged, reason, result);
            break;
    }
    return outcome;
}

// A missing staged file fails its checks as any other file would.
void RefuseMissingFile(packageitem& package, bool authenticatedChannel, const utf_string& staged,
                       PluginDeploymentEngine::InstallResult& result) {
    RefuseStagedFile(package, staged,
                     VerifyFile(staged, ChecksOf(package, authenticatedChannel)).reason, result);
}

// The file a program path names when it lies in the staging folder, where
// programs run (a path with a "/" but no root starts there; one without a
// "/" is looked up on the search path); empty otherwise.
utf_string StagedProgram(const utf_string& staging, const utf_string& program) {
    const fs::path path(program);
    if (program.find('/') == utf_string::npos) return {};
    const fs::path file = path.is_absolute() ? path : fs::path(staging) / path;
    return ResolvesInside(fs::path(staging), file, true) ? file.string() : utf_string();
}

bool Exists(const utf_string& path) {
    boost::system::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Whether the program path names a regular file of the archive's content
// in the program folder (never a folder, never through a link).
bool IsExtractedProgram(const fs::path& folder, const utf_string& program) {
    const fs::path file = folder / program;
    boost::system::error_code ec;
    return fs::is_regular_file(fs::symlink_status(file, ec)) && !ec &&
           ResolvesInside(folder, file, true);
}

// One rename of a replacement.
struct SwapStep {
    fs::path from;
    fs::path to;
};

// The work folder's list of the renames of its replacement, written before
// the first of them, so that whoever finds the work folder after the
// program was killed half-way knows what went where.
constexpr const char* kJournalName = "journal";
// A replacement stopped dead by the test seam, as a kill would stop it.
constexpr DWORD kStoppedForTests = ECANCELED;

std::mutex& StepHookLock() {
    static std::mutex lock;
    return lock;
}

PluginDeploymentEngine::ReplacementStepHook& StepHook() {
    static PluginDeploymentEngine::ReplacementStepHook hook;
    return hook;
}

// False when the test seam stops the replacement before the step.
bool MayTakeStep(std::size_t step) {
    PluginDeploymentEngine::ReplacementStepHook hook;
    {
        std::lock_guard<std::mutex> lock(StepHookLock());
        hook = StepHook();
    }
    return !hook || hook(step);
}

bool Rename(const fs::path& from, const fs::path& to) {
    boost::system::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
        YW_LOG_ERROR << "failed to move [" << from.string() << "] to [" << to.string()
                     << "], error [" << ec.message() << "]";
    }
    return !ec;
}

// Paths as NUL-separated pairs, written whole or not at all. 0 or the errno.
DWORD WriteJournal(const fs::path& work, const std::vector<SwapStep>& steps) {
    std::string text;
    for (const SwapStep& step : steps) {
        text += step.from.string() + '\0' + step.to.string() + '\0';
    }
    utf_string error;
    const DWORD code =
        ywCore::ReplaceFileContent((work / kJournalName).string(), text, 0600, error);
    if (code != 0) YW_LOG_ERROR << error;
    return code;
}

// The steps of the work folder's journal; false when there is none or it
// names a path outside the plug-ins folder.
bool ReadJournal(const fs::path& work, const fs::path& plugins, std::vector<SwapStep>& steps) {
    std::ifstream file((work / kJournalName).string(), std::ios::binary);
    if (!file) return false;
    const utf_string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return false;
    std::vector<fs::path> paths;
    for (std::size_t begin = 0; begin < text.size();) {
        const std::size_t end = text.find('\0', begin);
        if (end == utf_string::npos) return false;
        paths.emplace_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    if (paths.size() % 2 != 0) return false;
    for (const fs::path& path : paths) {
        if (!ResolvesInside(plugins, path, true)) return false;
    }
    for (std::size_t i = 0; i < paths.size(); i += 2) steps.push_back({paths[i], paths[i + 1]});
    return true;
}

// Renames are atomic and taken in order: a step has been taken when its
// source is gone and its target there.
bool Taken(const SwapStep& step) {
    return !Exists(step.from.string()) && Exists(step.to.string());
}

// Puts back what a replacement that did not take its last step had moved,
// last step first: the new files out, the old ones in, each only where its
// place is empty. Afterwards the installed plug-in is the old one, whole.
void RollBack(const std::vector<SwapStep>& steps) {
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        if (!Taken(*step)) continue;
        YW_LOG_INFO << "putting [" << step->to.string() << "] back to [" << step->from.string()
                    << "]";
        Rename(step->to, step->from);
    }
}

// Creates the missing folders above the install folder, 0755 as the
// agent needs to pass them; 0 or the errno.
DWORD MakeParents(const fs::path& plugins, const fs::path& below) {
    fs::path folder = plugins;
    for (const fs::path& part : below.parent_path()) {
        folder /= part;
        if (::mkdir(folder.c_str(), 0755) == 0) {
            ::chmod(folder.c_str(), 0755);
        } else if (errno != EEXIST) {
            return static_cast<DWORD>(errno);
        }
    }
    return 0;
}

// Moves the extracted plug-in from the work folder into the plug-ins
// folder: the old manifests and install folder aside (into a folder of the
// work folder, apart from the extracted content), the new folder in, the
// manifest last. Only the install folder itself is swapped: folders above
// it, and what else they hold, stay. The renames are listed in the work
// folder's journal before the first one, so that at any instant, also after
// a kill, either the old or the new plug-in can be made whole again; a
// failure puts the old one back at once. 0 or the errno.
DWORD SwapIn(const fs::path& work, const fs::path& content, const fs::path& plugins,
             const fs::path& below, const utf_string& manifestName, const packageitem& package,
             const PluginDeploymentEngine::manifestmap_t& manifests) {
    const fs::path aside = work / UniqueName("old-");
    if (const DWORD made = MakePrivateFolder(aside); made != 0) return made;
    // Each file once, however its path was written.
    std::set<fs::path> oldManifests;
    for (const auto& [manifest, id] : manifests) {
        if (boost::algorithm::iequals(id, package.id)) {
            oldManifests.insert(fs::path(manifest).lexically_normal());
        }
    }
    oldManifests.insert((plugins / manifestName).lexically_normal());
    std::vector<SwapStep> steps;
    for (const fs::path& manifest : oldManifests) {
        if (Exists(manifest.string())) {
            steps.push_back({manifest, aside / ("manifest-" + std::to_string(steps.size()))});
        }
    }
    const fs::path installedFolder = plugins / below;
    if (Exists(installedFolder.string())) steps.push_back({installedFolder, aside / "folder"});
    if (Exists((content / below).string())) {
        if (const DWORD parents = MakeParents(plugins, below); parents != 0) return parents;
        steps.push_back({content / below, installedFolder});
    }
    if (Exists((content / manifestName).string())) {
        steps.push_back({content / manifestName, plugins / manifestName});
    }
    if (const DWORD written = WriteJournal(work, steps); written != 0) {
        YW_LOG_ERROR << "cannot write the journal of [" << work.string() << "], error ["
                     << ywCore::GetErrorMessage(written) << "]";
        return written;
    }
    for (std::size_t at = 0; at < steps.size(); ++at) {
        if (!MayTakeStep(at)) return kStoppedForTests;
        if (!Rename(steps[at].from, steps[at].to)) {
            RollBack(steps);
            return EIO;
        }
    }
    return 0;
}

// An extracted plug-in may hold only its manifest at the top and, along
// the install folder's relative path, only the next folder of that path;
// everything below the install folder is the plug-in's. 0 or 22.
DWORD CheckArchiveLayout(const fs::path& content, const utf_string& archive,
                         const std::vector<fs::path>& below, const utf_string& manifestName) {
    fs::path prefix;
    for (const fs::path& step : below) {
        boost::system::error_code ec;
        for (fs::directory_iterator entry(content / prefix, ec), end; !ec && entry != end;
             entry.increment(ec)) {
            const fs::path name = entry->path().filename();
            if (prefix.empty() && name == manifestName) continue;
            boost::system::error_code statusError;
            if (name == step && fs::is_directory(fs::symlink_status(entry->path(), statusError))) {
                continue;
            }
            YW_LOG_ERROR << "archive [" << archive << "] holds [" << (prefix / name).string()
                         << "] outside the plug-in, refused";
            return kOutsideThePlugin;
        }
        if (ec) return static_cast<DWORD>(ec.value());
        prefix /= step;
        if (!Exists((content / prefix).string())) break;
    }
    return 0;
}

}  // namespace

void PluginDeploymentEngine::installPackageItem(packageitem& package,
                                                MessageTransaction& transaction,
                                                InstallResult& result,
                                                const manifestmap_t& manifests) {
    YW_LOG_INFO << "called for [" << package.displayName << "], packagetype ["
                << static_cast<int>(package.type) << "] (" << TypeText(package)
                << "), transaction id [" << transaction.msgId << "]";
    IPluginManagerEventListener& listener = *transaction.listener;
    const utf_string staging = Staging(listener);
    const evaluationcontext context{listener};

    const auto refuse = [&package, &result](const utf_string& description) {
        package.installState = InstallState::failed;
        result.description = description;
        YW_LOG_ERROR << result.description;
    };
    // The plug-in carrying out the request could not report the outcome of
    // replacing itself: its files would change under it, and stopping it
    // would end the request.
    if (!package.actionRules.empty() && listener.IsRequester(package.id)) {
        refuse("The plugin [" + package.id +
               "] carries out this request and cannot replace itself; nothing was installed.");
        return;
    }
    utf_string invalid;
    if (FindInvalidPath(package, context, Plugins(listener), staging, invalid)) {
        refuse("The package names an invalid path [" + invalid + "].");
        return;
    }
    if (const utf_string owned = FindOtherOwner(package, Plugins(listener)); !owned.empty()) {
        refuse(owned);
        return;
    }

    std::uint64_t count = 0;
    for (ActionRule rule : package.actionRules) {
        YW_LOG_VERBOSE << RuleLine(rule, count);
        if (rule.evaluate(context).code != result_info_t::satisfied) continue;
        switch (rule.ruleType) {
            case RuleType::plugininstall:
                unpackPackageItem(package, rule, result, transaction, manifests);
                break;
            case RuleType::modifyregistry:
                handleInstallResults(modifyRegistry(package, rule), rule, package, result);
                break;
            case RuleType::fileoperation:
                if (boost::algorithm::iequals(rule.operation, "makeprivileged")) {
                    installer setup;
                    const fs::path base = fs::path(Plugins(listener)) / package.path;
                    DWORD code = 0;
                    for (const utf_string& file : rule.files) {
                        code = setup.makePrivilegedExecutable((base / file).string());
                        if (code != 0) break;
                    }
                    handleInstallResults(code, rule, package, result);
                } else {
                    YW_LOG_ERROR << "the operation [" << rule.operation
                                 << "] is not supported in action rule [fileoperation]";
                    handleInstallResults(kUnsupportedOperation, rule, package, result);
                }
                break;
            case RuleType::execute: {
                YW_LOG_VERBOSE << "called for [" << package.displayName << "] ("
                               << TypeText(package) << ") - execute.";
                // A program path is never quoted: quotes belong to command
                // lines.
                utf_string program =
                    ywCore::ResolvePath(rule.binary, BuildWellknownPaths(context), false);
                automaticDirDeletor programDirectory(utf_string(), listener.GetShutdownEvent());
                if (rule.binaryRequired) {
                    const utf_string directory = (fs::path(staging) / package.id).string();
                    const DWORD unpacked = unpackBinary(package, result, directory, staging,
                                                        transaction.authenticatedChannel);
                    programDirectory.setPath(directory);
                    if (unpacked != 0) break;
                    if (!IsExtractedProgram(fs::path(directory), program)) {
                        package.installState = InstallState::failed;
                        result.description = "The package names an invalid path [" + program + "].";
                        YW_LOG_ERROR << result.description;
                        break;
                    }
                    program = directory + "/" + program;
                } else if (const utf_string staged = StagedProgram(staging, program);
                           !staged.empty()) {
                    // The program runs from a private copy, the bytes verified.
                    SweepLeftovers(fs::path(staging), kVerifyFolderPrefix);
                    const fs::path folder = fs::path(staging) / UniqueName(kVerifyFolderPrefix);
                    if (const DWORD made = MakePrivateFolder(folder); made != 0) {
                        handleInstallResults(made, rule, package, result);
                        break;
                    }
                    programDirectory.setPath(folder.string());
                    const fs::path copy = folder / fs::path(staged).filename();
                    const StagedCopy outcome = CopyAndVerify(
                        package, transaction.authenticatedChannel, staged, copy, 0700, result);
                    if (outcome == StagedCopy::missing) {
                        RefuseMissingFile(package, transaction.authenticatedChannel, staged,
                                          result);
                    }
                    if (outcome != StagedCopy::verified) break;
                    program = copy.string();
                }
                installer runner;
                const utf_string commandLine = expandPathVariables(context, rule.commandline);
                handleInstallResults(
                    runner.runExePackage(context, program, commandLine, package, rule), rule,
                    package, result);
                break;
            }
            default:
                break;
        }
        ++count;
        if (package.installState == InstallState::failed) {
            YW_LOG_ERROR << "installation failed for [" << package.displayName << "] ("
                         << TypeText(package) << ")"
                         << ", " << RuleLine(rule, count);
            break;
        }
    }
    if (count == 0 && package.failedDetectionCount != 0) {
        YW_LOG_INFO << "There were unsatisfied detection rules, but no applicable action rules. "
                       "The installation is considered as failed.";
        handleInstallResults(kNoActionForFailedDetection, ActionRule(), package, result);
    }
}

void PluginDeploymentEngine::unpackPackageItem(packageitem& package, ActionRule& rule,
                                               InstallResult& result,
                                               MessageTransaction& transaction,
                                               const manifestmap_t& manifests) {
    YW_LOG_VERBOSE << "called for [" << package.displayName << "] (" << TypeText(package)
                   << ") - install";
    installer setup;
    rule.setRebootCodes("3010");
    IPluginManagerEventListener& listener = *transaction.listener;
    const utf_string plugins = Plugins(listener);
    const utf_string staging = Staging(listener);
    const ywCore::event_handle_t shutdownEvent = listener.GetShutdownEvent();

    const utf_string archive = staging + "/" + rule.binary;
    const utf_string manifestName = package.name + kManifestSuffix;
    const fs::path pluginDirectory(package.getInstallDirectory(plugins));
    // The install folder's path below the plug-ins folder, by components.
    std::vector<fs::path> steps;
    for (const fs::path& part : pluginDirectory.lexically_relative(fs::path(plugins))) {
        if (!part.empty() && part != ".") steps.push_back(part);
    }
    fs::path below;
    for (const fs::path& part : steps) below /= part;

    finishInterruptedReplacements(plugins);
    DWORD code = 0;
    {
        // The new copy is built beside the installed one, on the same file
        // system, and only a complete one replaces it. The work folder holds
        // the private copy of the archive, which alone is verified and
        // extracted, the extracted content, the check extraction and the old
        // copies put aside.
        const fs::path work =
            fs::path(plugins) / UniqueName(kInstallFolderPrefix + package.name + "-");
        code = MakePrivateFolder(work);
        // Root-owned programs of the old copy go with the work folder.
        std::optional<ywCore::EffectiveUIDChanger> changer;
        if (package.requiresPrivilegedExecutable()) {
            changer.emplace(ywCore::ProcessPrivileges::instance()->GetRealUid(), 0, true);
        }
        automaticDirDeletor workDeletor(code == 0 ? work.string() : utf_string(), shutdownEvent);
        const fs::path copy = work / "package";
        const fs::path content = work / "content";
        if (code == 0) {
            switch (CopyAndVerify(package, transaction.authenticatedChannel, archive, copy, 0600,
                                  result)) {
                case StagedCopy::refused:
                    result.pingRequired = boost::algorithm::iequals(package.processType, "exe");
                    return;
                case StagedCopy::missing:
                    code = installer::kArchiveNotOpened;
                    break;
                case StagedCopy::verified:
                    break;
            }
        }
        if (code == 0) code = MakePrivateFolder(content);
        if (code == 0) code = setup.unpackPackage(copy.string(), content.string());
        if (code == 0) code = CheckArchiveLayout(content, archive, steps, manifestName);
        if (code == 0) {
            const utf_string owned =
                FindOtherOwnerOfManifest(content / manifestName, package, plugins);
            if (!owned.empty()) {
                package.installState = InstallState::failed;
                result.description = owned;
                YW_LOG_ERROR << result.description;
                result.pingRequired = boost::algorithm::iequals(package.processType, "exe");
                return;
            }
        }
        if (code == 0) {
            code = setup.applyFilePermissions((content / below).string(),
                                              (content / manifestName).string());
        }
        if (code == 0) code = setup.makePluginExecutablePrivileged(content.string(), package);
        if (code == 0) {
            code = setup.verifyInstalledPackage(copy.string(), content.string(), package.name,
                                                (work / "check").string());
        }
        if (code == 0) {
            if (changer) changer->elevate();
            code =
                SwapIn(work, content, fs::path(plugins), below, manifestName, package, manifests);
            // Left as a kill would leave it.
            if (code == kStoppedForTests) workDeletor.setPath({});
        }
    }
    handleInstallResults(code, rule, package, result);
    if (package.installState == InstallState::failed && !setup.failureText().empty()) {
        result.description += " " + setup.failureText() + ".";
    }
    result.pingRequired = boost::algorithm::iequals(package.processType, "exe");
}

DWORD PluginDeploymentEngine::unpackBinary(packageitem& package, InstallResult& result,
                                           const utf_string& programDirectory,
                                           const utf_string& stagingDirectory,
                                           bool authenticatedChannel) {
    installer setup;
    const utf_string archive = stagingDirectory + "/" + package.id + ".apkg";
    YW_LOG_VERBOSE << "prerequisite [" << package.displayName
                   << "] staging apkg path is: " << archive;
    YW_LOG_VERBOSE << "prerequisite [" << package.displayName << "] path is: " << programDirectory;
    // The archive is copied into a private folder of its own, verified and
    // extracted from there.
    SweepLeftovers(fs::path(stagingDirectory), kVerifyFolderPrefix);
    const fs::path privateFolder = fs::path(stagingDirectory) / UniqueName(kVerifyFolderPrefix);
    DWORD code = MakePrivateFolder(privateFolder);
    const automaticDirDeletor privateDeletor(code == 0 ? privateFolder.string() : utf_string(),
                                             ywCore::event_handle_t());
    const fs::path copy = privateFolder / "package";
    if (code == 0) {
        switch (CopyAndVerify(package, authenticatedChannel, archive, copy, 0600, result)) {
            case StagedCopy::refused:
                return kNotVerified;
            case StagedCopy::missing:
                code = installer::kArchiveNotOpened;
                break;
            case StagedCopy::verified:
                break;
        }
    }
    // Only the archive's content may be run: whatever the program folder
    // held before goes.
    if (code == 0 && !deleteDir(programDirectory, ywCore::event_handle_t())) code = EIO;
    if (code == 0) code = MakePrivateFolder(fs::path(programDirectory));
    if (code == 0) code = setup.unpackAgentPackage(copy.string(), programDirectory);
    if (code == 0) code = setup.applyFilePermissions(programDirectory, copy.string());
    if (code != 0) {
        package.installState = InstallState::failed;
        const utf_string text = "Failed to unpack agent package [" + archive +
                                "], plugin path is [" + programDirectory + "], error [" +
                                std::to_string(code) + "]" +
                                (setup.failureText().empty() ? "" : ". " + setup.failureText());
        YW_LOG_ERROR << text;
        result.reason = "Failed to unpack package";
        result.description = text;
    }
    return code;
}

void PluginDeploymentEngine::handleInstallResults(DWORD code, const ActionRule& rule,
                                                  packageitem& package, InstallResult& result) {
    YW_LOG_VERBOSE << "called with code [" << code << "]";
    const std::set<utf_string> success = CodeSet(rule.successCodes);
    const std::set<utf_string> reboot = CodeSet(rule.rebootCodes);
    const utf_string text = std::to_string(code);
    const bool succeeded = success.count(text) != 0;
    if (succeeded) YW_LOG_VERBOSE << "indicates the retCode shows success.";
    if (reboot.count(text) != 0) {
        YW_LOG_VERBOSE << "indicates the retCode shows success and a reboot is required.";
        package.installState = InstallState::actionsucceededreboot;
    } else if (succeeded) {
        package.installState = InstallState::actionsucceeded;
    } else {
        package.installState = InstallState::failed;
        package.addFailureMessage(rule.failureMessage);
        std::ostringstream hex;
        hex << std::hex << code;
        result.description = "Installation of '" + package.displayName + "' failed. " +
                             ywCore::GetErrorMessage(code) + " Code [0x" + hex.str() + "].";
        YW_LOG_WARN << "indicates the plugin installation failed for: " << package.displayName
                    << "; reason: " << result.description;
    }
}

void PluginDeploymentEngine::finishInterruptedReplacements(const utf_string& pluginsDirectory) {
    const fs::path plugins(pluginsDirectory);
    std::vector<fs::path> works;
    boost::system::error_code ec;
    for (fs::directory_iterator entry(plugins, ec), end; !ec && entry != end; entry.increment(ec)) {
        if (boost::algorithm::starts_with(entry->path().filename().string(),
                                          kInstallFolderPrefix)) {
            works.push_back(entry->path());
        }
    }
    for (const fs::path& work : works) {
        std::vector<SwapStep> steps;
        if (!ReadJournal(work, plugins, steps) || steps.empty() || Taken(steps.back())) continue;
        YW_LOG_WARN << "the replacement in [" << work.string()
                    << "] was interrupted, putting the installed plugin back";
        RollBack(steps);
    }
    // What is left of them is of no use.
    SweepLeftovers(plugins, kInstallFolderPrefix);
}

void PluginDeploymentEngine::setReplacementStepHookForTests(ReplacementStepHook hook) {
    std::lock_guard<std::mutex> lock(StepHookLock());
    StepHook() = std::move(hook);
}

bool PluginDeploymentEngine::uninstallPlugin(const packageitem& package,
                                             const manifestmap_t& manifests,
                                             const utf_string& pluginDirectory,
                                             const utf_string& pluginsDirectory,
                                             ywCore::event_handle_t shutdownEvent) {
    bool deleted = true;
    se_exception_initializer guard;
    try {
        ywCore::EffectiveUIDChanger changer(ywCore::ProcessPrivileges::instance()->GetRealUid(), 0,
                                            true);
        if (package.requiresPrivilegedExecutable()) {
            YW_LOG_INFO << "Switching to privileged for [" << pluginDirectory << "]";
            changer.elevate();
        }
        YW_LOG_VERBOSE << "plugin directory [" << pluginDirectory << "]";
        // Only a plug-in's own folder goes, never the plug-ins folder or
        // anything outside it, nor a folder that another installed plug-in
        // uses (an earlier version installed packages into another's folder).
        const utf_string owner =
            InstalledPlugins(pluginsDirectory).FolderOwner(package.id, fs::path(pluginDirectory));
        for (const auto& [manifest, id] : manifests) {
            if (boost::algorithm::iequals(id, package.id) && !deleteFile(manifest, shutdownEvent)) {
                deleted = false;
            }
        }
        if (!ResolvesInside(fs::path(pluginsDirectory), fs::path(pluginDirectory), true)) {
            YW_LOG_ERROR << "plugin directory [" << pluginDirectory << "] is not inside ["
                         << pluginsDirectory << "], not deleted";
            deleted = false;
        } else if (!owner.empty()) {
            YW_LOG_ERROR << "plugin directory [" << pluginDirectory
                         << "] belongs to the installed plugin [" << owner << "], not deleted";
            deleted = false;
        } else if (!deleteDir(pluginDirectory, shutdownEvent)) {
            deleted = false;
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        YW_LOG_WARN << "failed to delete the plugin directory [" << pluginDirectory
                    << "], error: " << guard.GetErrorText();
        return false;
    }
    return deleted;
}

bool PluginDeploymentEngine::deleteFile(const utf_string& path, ywCore::event_handle_t) {
    const fs::path wanted(path);
    const utf_string name = wanted.filename().string();
    const auto upper = [](utf_string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    const utf_string wantedUpper = upper(name);
    boost::system::error_code ec;
    fs::directory_iterator entry(wanted.parent_path(), ec);
    if (ec) {
        YW_LOG_WARN << "failed to delete the agent plugin file [" << path
                    << "], error: " << ec.message();
        return false;
    }
    for (const fs::directory_iterator end; entry != end; entry.increment(ec)) {
        if (ec) break;
        const utf_string have = entry->path().filename().string();
        YW_LOG_VERBOSE << "Locating agent plugin file [" << name << "], have ["
                       << entry->path().string() << "]";
        if (have.size() != name.size() || upper(have) != wantedUpper) continue;
        fs::remove(entry->path(), ec);
        if (ec) {
            YW_LOG_WARN << "failed to delete the agent plugin file [" << entry->path().string()
                        << "], error: " << ec.message();
            return false;
        }
        YW_LOG_VERBOSE << "deleted the agent plugin file [" << entry->path().string() << "]";
        return true;
    }
    YW_LOG_INFO << "failed to locate the agent plugin file [" << path
                << "] in case insensitive search";
    return true;
}

bool PluginDeploymentEngine::deleteDir(const utf_string& path, ywCore::event_handle_t) {
    if (!fs::exists(fs::symlink_status(fs::path(path)))) {
        YW_LOG_VERBOSE << "agent plugin directory [" << path << "] does not exist.";
        return true;
    }
    boost::system::error_code ec;
    const std::uintmax_t removed = fs::remove_all(path, ec);
    if (ec) {
        YW_LOG_WARN << "failed to delete the directory [" << path << "], error [" << ec.message()
                    << "]";
        return false;
    }
    YW_LOG_VERBOSE << "deleted the agent plugin directory [" << path << "], " << removed
                   << " deleted in total";
    return true;
}

}  // namespace ywPluginManager
