#pragma once
// The host-level steps of a package installation: extracting a package
// archive, checking an extracted plug-in tree against its archive, file
// modes and the privileged (set-user-ID root) mode of plug-in programs, and
// running the program of an execute action with its time-out. The results
// are DWORD codes that the deployment engine judges by the action's success
// and reboot codes.
#include "Agent.PluginManager.lib/packages/packageitem.h"
#include "Agent.PluginManager.lib/rules/RuleResult.h"
#include "Agent.PluginManager.lib/rules/rules.h"
#include "core/base/types.h"

namespace ywPluginManager {

class installer {
public:
    // An installed file differs from the archive in type or size.
    static constexpr DWORD kInstalledFileDiffers = 2;
    // The extraction of the archive reported an error.
    static constexpr DWORD kExtractionFailed = 22;
    // The program did not end in time and was not found installed.
    static constexpr DWORD kProgramTimedOut = 258;
    // The program was ended (or not started) because the plug-in is stopping.
    static constexpr DWORD kProgramStopped = 125;
    // The extraction directory cannot be created.
    static constexpr DWORD kDirectoryNotCreated = 267;
    // The archive cannot be opened.
    static constexpr DWORD kArchiveNotOpened = 0x80300113;

    virtual ~installer() = default;

    // Extracts the archive into the directory, made when missing. A write
    // that the system refuses gives its error number (28 for a full disk)
    // and failureText naming the folder; another failed extraction gives
    // kExtractionFailed.
    DWORD unpackAgentPackage(const utf_string& archive, const utf_string& directory);
    DWORD unpackPackage(const utf_string& archive, const utf_string& directory);
    // Regular files under the directory become 0755 when any execute bit is
    // set and 0644 otherwise, folders 0755, the file (the manifest) 0644.
    // Problems are logged; always 0.
    DWORD applyFilePermissions(const utf_string& directory, const utf_string& file);
    // Extracts the archive into the temporary directory, which must not exist
    // yet (it is made 0700 and removed afterwards), and checks each file's
    // type and size against the install root.
    DWORD verifyInstalledPackage(const utf_string& archive, const utf_string& installRoot,
                                 const utf_string& pluginName,
                                 const utf_string& temporaryDirectory);
    // runExePackageInternal with the rule's "executeShouldWait".
    DWORD runExePackage(const evaluationcontext& context, const utf_string& program,
                        const utf_string& commandLine, packageitem& package,
                        const ActionRule& rule);
    // Runs the program in the staging directory with the command line
    // ("%CD%" once replaced by that directory as one word) and, when asked,
    // waits "executeWaitTimeInSeconds" for its exit code.
    DWORD runExePackageInternal(const evaluationcontext& context, const utf_string& program,
                                const utf_string& commandLine, bool wait, packageitem& package,
                                const ActionRule& rule);
    // The regular file (never through a link) owned by root, set-user-ID,
    // group and other write removed.
    DWORD makePrivilegedExecutable(const utf_string& file);
    // makePrivilegedExecutable of the plug-in's program when an "exe"
    // package's run type is "privileged"; 0 otherwise.
    DWORD makePluginExecutablePrivileged(const utf_string& pluginsDirectory,
                                         const packageitem& package);
    // A copy of the first applicable action rule; ywException 22 when there
    // is none.
    ActionRule getFirstApplicableActionRule(const evaluationcontext& context,
                                            const packageitem& package);

    // What the code of the last extraction's failure does not tell (the
    // folder a refused write went to); empty when there is nothing more to
    // say.
    const utf_string& failureText() const { return m_failureText; }

private:
    utf_string m_failureText;
};

}  // namespace ywPluginManager
