#pragma once
// Carries out on the host what a package item's action rules ask for (run a
// program, install a plug-in archive, make files privileged), judges each
// result code into the item's install state, and removes installed
// plug-ins. Every staged file from outside is copied once into a private
// folder and verified there, and only that copy is extracted or run; a
// plug-in is replaced only once its new copy is complete.
#include <cstddef>
#include <functional>

#include "Agent.PluginManager.lib/packages/packageitem.h"
#include "Agent.PluginManager.lib/requests/AmsRequest.h"
#include "Agent.PluginManager.lib/rules/rules.h"
#include "Agent.PluginManager.lib/transactions/MessageTransaction.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

namespace ywPluginManager {

class PluginDeploymentEngine {
public:
    using manifestmap_t = AmsPackagingRequest::manifestmap_t;

    // Made empty by the caller for each package item.
    struct InstallResult {
        // After a plug-in archive: whether the package is an "exe" to ping.
        bool pingRequired = false;
        // A short failure reason; empty leaves the caller's own.
        utf_string reason;
        // The failure description.
        utf_string description;
    };

    PluginDeploymentEngine() = delete;

    // The applicable action rules in order until one fails; the item's
    // install state ends 4, 5 or 6 (or unchanged without applicable rules
    // and without failed detections).
    static void installPackageItem(packageitem& package, MessageTransaction& transaction,
                                   InstallResult& result, const manifestmap_t& manifests);
    // A plugininstall rule: the verified archive replaces the installed
    // plug-in's install folder and manifest (folders above the install
    // folder, and their other content, stay).
    static void unpackPackageItem(packageitem& package, ActionRule& rule, InstallResult& result,
                                  MessageTransaction& transaction, const manifestmap_t& manifests);
    // The verified program archive (staging/id.apkg) into the program
    // directory, made afresh so that it holds only the archive's content; 0
    // on success, else the item failed with its texts set. A digest alone
    // verifies the archive only from an authenticated channel.
    static DWORD unpackBinary(packageitem& package, InstallResult& result,
                              const utf_string& programDirectory,
                              const utf_string& stagingDirectory, bool authenticatedChannel);
    // The code by the rule's success and reboot codes into the install
    // state; a failure adds the rule's failure message and a description.
    static void handleInstallResults(DWORD code, const ActionRule& rule, packageitem& package,
                                     InstallResult& result);
    // Deletes the plug-in's manifests (by id, letter case ignored) and its
    // directory, which must lie strictly inside the plug-ins directory
    // (otherwise it stays and the result is false); true when every deletion
    // succeeded.
    static bool uninstallPlugin(const packageitem& package, const manifestmap_t& manifests,
                                const utf_string& pluginDirectory,
                                const utf_string& pluginsDirectory,
                                ywCore::event_handle_t shutdownEvent);
    // Puts back the installed plug-in of every replacement in the plug-ins
    // folder that stopped half-way (the program was killed) before it took
    // its last step, then removes what is left of their work folders. Run
    // before each request reads the installed plug-ins.
    static void finishInterruptedReplacements(const utf_string& pluginsDirectory);

    // Tests only: called before each rename of a replacement with its index
    // from 0; false stops the replacement there as a kill would, leaving
    // everything in place.
    using ReplacementStepHook = std::function<bool(std::size_t step)>;
    static void setReplacementStepHookForTests(ReplacementStepHook hook);

    // The file of that name in its folder, letter case ignored; a missing
    // one counts as deleted.
    static bool deleteFile(const utf_string& path, ywCore::event_handle_t shutdownEvent);
    // The whole tree; a missing one counts as deleted.
    static bool deleteDir(const utf_string& path, ywCore::event_handle_t shutdownEvent);
};

}  // namespace ywPluginManager
