// The evaluate overrides of the three rule classes: each hands its rule to
// the checks of DependencyDetection by rule type.
#include "Agent.PluginManager.lib/evaluation/DependencyDetection.h"
#include "Agent.PluginManager.lib/rules/rules.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace ywPluginManager {

namespace {

constexpr DWORD kUnsupportedActionType = 22;
constexpr const char* kNotForThisSystem = "Rule is not applicable to this operating system.";

result_info_t Outcome(std::int32_t code, const utf_string& message) {
    result_info_t result;
    result.code = code;
    result.message = message;
    return result;
}

}  // namespace

result_info_t detectionrule::evaluate(const evaluationcontext& context) const {
    YW_LOG_VERBOSE << "called";
    const DependencyDetection detection{};
    switch (ruleType) {
        case RuleType::operatingsystem: {
            // Here a host that does not fit means the thing looked for is
            // not present.
            result_info_t result = detection.evaluateOperatingSystem(osConstraints);
            if (result.code == result_info_t::notapplicable) {
                result.code = result_info_t::notsatisfied;
            }
            return result;
        }
        case RuleType::agent:
            YW_LOG_ERROR << "Agent constraints unsupported as detection rule";
            return Outcome(result_info_t::notapplicable,
                           "Agent constraints unsupported as detection rule");
        case RuleType::execute:
        case RuleType::registry:
        case RuleType::file:
        case RuleType::serviceordriver: {
            const result_info_t os = detection.evaluateOperatingSystem(osConstraints);
            if (os.code == result_info_t::notapplicable) {
                YW_LOG_VERBOSE << "rule not applicable for this operating system";
                return Outcome(result_info_t::notapplicable, kNotForThisSystem);
            }
            if (os.code != result_info_t::satisfied) return os;
            if (ruleType == RuleType::execute) {
                YW_LOG_VERBOSE << "will evaluate executable: " << binary;
                return detection.evaluateExecutable(context, *this);
            }
            if (ruleType == RuleType::file) {
                YW_LOG_VERBOSE << "shows the operating system as applicable and will evaluate file";
                return detection.evaluateFile(context, *this);
            }
            YW_LOG_WARN << "unsupported rule '" << static_cast<int>(ruleType) << "' encountered!";
            return Outcome(result_info_t::notapplicable, kNotForThisSystem);
        }
        default:
            YW_LOG_WARN << "unsupported rule '" << static_cast<int>(ruleType) << "' encountered!";
            return Outcome(result_info_t::error, "Unsupported rule encountered!");
    }
}

result_info_t applicabilityrule::evaluate(const evaluationcontext&) const {
    const DependencyDetection detection{};
    switch (ruleType) {
        case RuleType::operatingsystem:
            return detection.evaluateOperatingSystem(osConstraints);
        case RuleType::agent:
            return detection.evaluateAgentVersion(agentVersion);
        default:
            return Outcome(result_info_t::error, "Unsupported applicability rule.");
    }
}

result_info_t ActionRule::evaluate(const evaluationcontext&) const {
    switch (ruleType) {
        case RuleType::execute:
        case RuleType::modifyregistry:
        case RuleType::fileoperation:
            return DependencyDetection().evaluateOperatingSystem(osConstraints);
        case RuleType::plugininstall:
            return Outcome(result_info_t::satisfied, utf_string());
        default:
            throw ywException(kUnsupportedActionType,
                              "ActionRule::evaluate() unsupported action rule type.");
    }
}

}  // namespace ywPluginManager
