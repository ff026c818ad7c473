#pragma once
// "EvaluateApplicability": whether each package's applicability rules hold
// on this host; one entry per package, in "uniqueId" order.
#include <vector>

#include "Agent.PluginManager.lib/packages/packageitem.h"
#include "Agent.PluginManager.lib/requests/AmsRequest.h"
#include "Agent.PluginManager.lib/rules/RuleResult.h"
#include "Agent.PluginManager.lib/transactions/ResponseObject.h"
#include "core/base/types.h"

namespace ywPluginManager {

class AmsApplicabilityRequest : public AmsPackagingRequest {
public:
    explicit AmsApplicabilityRequest(MessageTransaction transaction);
    // Unlinks the request packages.
    ~AmsApplicabilityRequest() override;

    void execute() override;

    // Under the package's "uniqueId" here, under its "id" in the detection
    // and installation requests; a key already present keeps its package.
    virtual void addPackage(const packageitem_sp& package);
    // "state" and "reason" of the entry.
    virtual void setResult(ResponseObject& entry, const utf_string& state,
                           const utf_string& reason);
    // The package's evaluation threw: the entry is "unknown" with the
    // message and " Reason: detectionFailed", and is appended.
    virtual void reportFailure(const utf_string& message, ResponseObject& entry,
                               packageitem& package);

    // Satisfied when every group has a satisfied rule; the groups in id
    // order, stopping at the first that is not.
    result_info_t checkApplicability(const applicabilityrules& rules) const;
    // The first satisfied rule's result, else notapplicable "There were no
    // matching rules.".
    result_info_t evaluateGroup(const utf_string& groupId,
                                const std::vector<applicabilityrule>& rules) const;

    packages_t requestPackages;

protected:
    evaluationcontext context() const { return evaluationcontext{*transaction.listener}; }
    // Empties the cached reply text and appends the entry.
    void appendEntry(const ResponseObject& entry);
    // The package's evaluation threw: the error is logged and reported
    // (reportFailure) and the package's state is unknown.
    void failPackage(const utf_string& errorText, ResponseObject& entry, packageitem& package);
};

}  // namespace ywPluginManager
