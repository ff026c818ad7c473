#pragma once
// The package requests: one object per plug-in manager call, built from the
// request's transaction, filled by the message parser, executed once and
// dropped. Never copied.
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "Agent.PluginManager.lib/Limits.h"
#include "Agent.PluginManager.lib/packages/packageitem.h"
#include "Agent.PluginManager.lib/transactions/MessageTransaction.h"
#include "core/base/types.h"

namespace ywPluginManager {

class AmsRequest {
public:
    explicit AmsRequest(MessageTransaction transaction);
    virtual ~AmsRequest() = default;
    AmsRequest(const AmsRequest&) = delete;
    AmsRequest& operator=(const AmsRequest&) = delete;

    virtual void execute() = 0;

    // The caller's transaction, taken over (see
    // MessageTransaction::takeRequest): every result entry goes here, and
    // the reply text is built from it. Shares the caller's listener.
    MessageTransaction transaction;
};

// A request that works on installed plug-ins: it reads them anew from the
// manifests of the plug-ins directory when it is built.
class AmsPackagingRequest : public AmsRequest {
public:
    // Asks the plug-in with that id to stop; gets the installed packages.
    using terminator_fn = std::function<void(const utf_string& pluginId, const packages_t&)>;
    // Manifest path to plug-in id.
    using manifestmap_t = std::map<utf_string, utf_string>;

    // Refused (ywException 22 "plug-in directories are not known, request
    // refused") until the registration has given both directories as
    // absolute paths; then reads the installed plug-ins.
    explicit AmsPackagingRequest(MessageTransaction transaction);
    // Unlinks the installed packages.
    ~AmsPackagingRequest() override;

    // The installed plug-ins, linked, each in state installed, and the
    // manifest map. A manifest that cannot be read or understood is
    // skipped; a directory that does not exist gives two empty maps.
    // Only tests give a lower bound on a manifest's size.
    static std::pair<packages_t, manifestmap_t> getInstalledPluginList(
        const utf_string& pluginsDirectory, std::uint64_t manifestLimit = kMaxManifestBytes);

    // Fills the relevant plug-ins (each after its dependents) and the
    // plug-ins to ping (the "exe" ones, each before its dependents) from the
    // start packages, resetting the marks of the mark scope first.
    void findRelevantPlugins(const packages_t& markScope, const packages_t& startPackages);
    void addDependentPlugins(const packageitem_sp& package);
    // The terminator for every relevant plug-in, in order; an empty one
    // throws std::bad_function_call at the first.
    void terminateRelevantPlugins(const terminator_fn& terminate);
    // Drops the package's id from the plug-ins to ping; never throws.
    void dontRestart(const packageitem& package);

    manifestmap_t manifestMap;
    packages_t installedPackages;
    terminator_fn terminator;
    packagesequence_t relevantPlugins;
    packagesequence_t pluginsToPing;

protected:
    // The directories as the registration gave them, copied at construction.
    utf_string m_pluginsDirectory;
    utf_string m_stagingDirectory;
};

}  // namespace ywPluginManager
