#pragma once
// The package items a request names (one plug-in package or prerequisite
// each, read from its JSON object) and the package sets that requests,
// the deployment engine and the installer work on.
//
// Items of one set point at each other through shared pointers once linked
// (dependencies one way, dependents the other): whoever owns a set whose
// items may be linked unlinks it before dropping it, or the items are never
// freed.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Agent.PluginManager.lib/rules/RuleResult.h"
#include "Agent.PluginManager.lib/rules/rules.h"
#include "core/base/types.h"
#include "core/text/rjson.h"
#include "core/text/version.h"

namespace ywPluginManager {

// "type": matched after lower-casing.
enum class PackageType : std::int32_t { plugin = 0, prerequisite = 1 };

// "packageHashType": "size" (the hash is the archive's size in decimal),
// "sha256" (the hash is the archive's SHA-256 digest, verified before the
// archive is used), anything else (no check possible).
enum class PackageHashType : std::int32_t { size = 0, other = 1, sha256 = 2 };

// Where a request has got with a package.
enum class InstallState : std::int32_t {
    installed = 0,
    notinstalled = 1,
    applicable = 2,
    notapplicable = 3,
    actionsucceeded = 4,
    actionsucceededreboot = 5,
    failed = 6,
    unknown = 7,
    reinstall = 8,
};

class packageitem;
using packageitem_sp = std::shared_ptr<packageitem>;

// By plug-in id, in byte order; copies share the items.
using packages_t = std::map<utf_string, packageitem_sp>;
// In ping order.
using packagesequence_t = std::vector<packageitem_sp>;

struct packagedependency {
    utf_string id;
    // Empty until linked, and when the id is not in the set.
    packageitem_sp package;
};

// Every applicability rule is filed under a group ("groupid", the empty id
// without one); `rules` stays empty.
struct applicabilityrules {
    std::vector<applicabilityrule> rules;
    std::map<utf_string, std::vector<applicabilityrule>> groups;
};

// The detection rules of one group, in document order.
struct group {
    std::vector<detectionrule> rules;
};

// Rules without "groupid" in `rules`; the others by group id.
struct detectionrules {
    std::vector<detectionrule> rules;
    std::map<utf_string, group> groups;
};

class packageitem {
public:
    // Processing marks of the recursive walks.
    static constexpr std::int32_t kMarkNone = 0;
    static constexpr std::int32_t kMarkInProgress = 1;
    static constexpr std::int32_t kMarkDone = 2;
    static constexpr std::int32_t kMarkFailed = 3;

    packageitem() = default;
    // The default state, then readImpl; its exceptions leave the constructor.
    explicit packageitem(const rjson& object);

    // Fills the item from the package's JSON object; the first error throws.
    void readImpl(const rjson& object);

    ywCore::version getVersion() const { return version; }
    // Appends the message to the failure text, on a line of its own; an empty
    // message changes nothing.
    void addFailureMessage(const utf_string& message);
    // Copies of the action rules that evaluate to satisfied, in document
    // order; an evaluation's exception passes through.
    std::vector<ActionRule> getApplicableActionRules(const evaluationcontext& context) const;
    // An "exe" package whose run type is "privileged" or that has a
    // fileoperation rule "makeprivileged" (letter case ignored).
    bool requiresPrivilegedExecutable() const;
    // root/path when that directory exists, else root/id when that exists
    // (id not empty and not the path), else root/path.
    utf_string getInstallDirectory(const utf_string& root) const;
    // Resolves the dependencies inside the set and records this package
    // (through `self`) among each found dependency's dependents.
    void linkDependencies(const packages_t& packages, const packageitem_sp& self);
    // Clears every dependency's package and the dependents.
    void unlinkDependencies();

    // Throws ywException 22 "packageitem::convertpackagetype is unable to
    // convert " + the text as given.
    static PackageType convertpackagetype(const utf_string& text);
    // "plugin" for plugin, "prerequisite" for any other value.
    static utf_string convertpackagetypeToString(PackageType type);

    utf_string id;
    utf_string uniqueId;
    utf_string name;
    utf_string displayName;
    ywCore::version version;
    PackageType type = PackageType::plugin;
    bool isInfrastructure = false;
    utf_string processType;
    utf_string runType;
    utf_string path;
    utf_string fileName;
    PackageHashType packageHashType = PackageHashType::other;
    utf_string packageHash;
    utf_string packageFileName;
    // "packageSignature": a detached signature (Base64) of the staged file
    // by the agent's signer.
    utf_string packageSignature;
    InstallState installState = InstallState::unknown;
    applicabilityrules applicabilityRules;
    std::vector<packagedependency> dependencies;
    // The packages of the set that depend on this one, by id.
    packages_t dependents;
    detectionrules detectionRules;
    std::uint64_t failedDetectionCount = 0;
    std::vector<ActionRule> actionRules;
    utf_string failureText;
    std::int32_t processingMark = kMarkNone;
};

// Adds the item under its id; an id already present keeps its item.
void insertPackage(packages_t& packages, const packageitem_sp& package);
// linkDependencies of every item, in key order.
void linkAllDependencies(const packages_t& packages);
// unlinkDependencies of every item.
void unlinkAllDependencies(const packages_t& packages);
// Each source entry, in key order, is inserted when its key is absent;
// a present key takes the source's item only when `replace` is set.
void mergePackages(packages_t& target, const packages_t& source, bool replace);
// Appends the source to the target as addFailureMessage does.
void appendLine(const utf_string& source, utf_string& target);
// Registry changes do not exist on this platform: does nothing, 0.
DWORD modifyRegistry(const packageitem& package, const ActionRule& rule);
// The text with the path variables of the context replaced, a value that
// holds a space inserted in double quotes.
utf_string expandPathVariables(const evaluationcontext& context, const utf_string& text);

}  // namespace ywPluginManager
