#pragma once
// The checks behind the rules, on this host: operating-system type,
// distribution, architecture and version; the agent's version; whether a
// file exists; a detection program's exit code. Checks that exist only on
// another operating system (registry, service or driver, file version)
// answer notapplicable. Nothing here keeps state between evaluations.
//
// Also the path variables that rule texts may hold ("%ROOTPLUGINPATH%",
// "%PLUGINSTAGINGPATH%", "%ZVAGENTBINDIR%" beside "%MODULEPATH%").
#include <optional>

#include "Agent.PluginManager.lib/rules/RuleResult.h"
#include "Agent.PluginManager.lib/rules/rules.h"
#include "core/base/types.h"
#include "core/settings/paths.h"
#include "core/text/version.h"

namespace ywPluginManager {

class DependencyDetectionBase {
public:
    // Whether the rule's "filePath" (or the given path in its place),
    // resolved against the path variables, names an existing object (links
    // followed): satisfied with the path as message, notsatisfied "The file
    // does not exist.". A status query that fails for another reason throws
    // the file-system error.
    result_info_t doesFileExist(const evaluationcontext& context, const detectionrule& rule,
                                const std::optional<utf_string>& path = std::nullopt) const;
    // File versions are not kept on this platform: notapplicable.
    result_info_t checkFileVersion(const evaluationcontext& context, const detectionrule& rule,
                                   const std::optional<utf_string>& path = std::nullopt) const;
    // The actual version compared with the desired one by the operator;
    // error for an operator that compares texts.
    result_info_t compareFileVersions(DetectOperator op, const ywCore::version& actual,
                                      const ywCore::version& desired) const;
};

class DependencyDetection : public DependencyDetectionBase {
public:
    // Type, distribution, architecture, then version, stopping at the first
    // step that fails.
    result_info_t evaluateOperatingSystem(const OSVersionConstraints& constraints) const;
    // The actual version within the limits, both inclusive; a negative limit
    // is unset. The third limit is compared with the fourth part of the
    // version; `name` is the subject of the messages ("The " + name + ...).
    result_info_t evaluateVersion(const VersionConstraints& limits, const ywCore::version& actual,
                                  const utf_string& name) const;
    // The running program's built-in version within the limits ("agent").
    result_info_t evaluateAgentVersion(const VersionConstraints& limits) const;
    // By "fileDetectType"; throws ywException 22 for a kind outside it.
    result_info_t evaluateFile(const evaluationcontext& context, const detectionrule& rule) const;
    // Runs "binary" with "commandline" and judges the exit code against
    // "successCodes"; waits "executeWaitTimeInSeconds". Never throws.
    result_info_t evaluateExecutable(const evaluationcontext& context,
                                     const detectionrule& rule) const;
};

// Stores the value under the name (inserting or replacing).
void AddWellknownPath(const utf_string& name, const utf_string& value,
                      ywCore::LookupContainer_t& table);
// A new table: "%MODULEPATH%", the listener's two directories and the
// folder of the agent's program (empty when "zviagent_path" is not set).
ywCore::LookupContainer_t BuildWellknownPaths(const evaluationcontext& context);

}  // namespace ywPluginManager
