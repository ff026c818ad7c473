#pragma once
// "DetectPlugins": whether each package is installed (a plug-in by the
// installed id and version, a prerequisite or any package with detection
// rules by its rules), and whether its file is staged already; one entry per
// package, in "id" order. The installation request uses the same detection.
#include "Agent.PluginManager.lib/requests/AmsApplicabilityRequest.h"

namespace ywPluginManager {

class AmsDetectionRequest : public AmsApplicabilityRequest {
public:
    explicit AmsDetectionRequest(MessageTransaction transaction);

    void execute() override;
    // Under the package's "id".
    void addPackage(const packageitem_sp& package) override;
    // As the applicability request's, with the package fields filled.
    void reportFailure(const utf_string& message, ResponseObject& entry,
                       packageitem& package) override;

    // "id", "version", "type", "name".
    void fillPackageFields(ResponseObject& entry, const packageitem& package) const;
    // Installed when an installed plug-in has the id and the same version;
    // sets the install state.
    result_info_t isPluginInstalled(packageitem& package) const;
    // Every applicable ungrouped rule must hold and every applicable group
    // must have a rule that holds; the first failure counts in the package's
    // failed detection count and failure text.
    result_info_t detectPrerequisite(packageitem& package) const;
    result_info_t detectPrerequisiteInGroup(const utf_string& groupId, const group& rules,
                                            utf_string& failureMessage) const;
    // "binaryDownloaded" "true" when the staged "packageFileName" (a plain
    // file name) has the size that a "size" hash gives.
    void resolveBinaryDownloaded(ResponseObject& entry, const packageitem& package) const;
};

}  // namespace ywPluginManager
