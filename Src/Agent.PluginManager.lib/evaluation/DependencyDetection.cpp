#include "Agent.PluginManager.lib/evaluation/DependencyDetection.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem.hpp>
#include <cstdint>
#include <exception>
#include <limits>
#include <locale>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "Agent.PluginManager.lib/transactions/IPluginManagerEventListener.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/settings/globals.h"
#include "netsys/ExecProcInfo.h"
#include "netsys/ProcessCreation.h"

namespace ywPluginManager {

namespace {

constexpr DWORD kUnsupportedValue = 22;
// The source name the exception guard of a detection program run records.
constexpr const char* kExecutableGuardSource = "Agent.PluginManager.lib/DependencyDetection";
// SIGTERM first; SIGKILL when the child has not ended after this long.
constexpr DWORD kTerminateCloseWaitMs = 5000;
constexpr DWORD kTerminateExitWaitMs = 2000;
constexpr const char* kNotOnThisSystem = "Rule is not applicable to this operating system.";

template <class Enum>
int Number(Enum value) {
    return static_cast<int>(value);
}

utf_string HostFact(const char* name) {
    return ywCore::globals::instance()->GetPropertyValue(name).second;
}

utf_string VersionText(ywCore::version value) {
    return value.ToString();
}

// A limit as one unsigned 16-bit version part: unset (negative) limits take
// the fallback, larger ones count modulo 65536.
std::uint16_t LimitPart(std::int32_t limit, std::uint16_t unset) {
    return limit < 0 ? unset : static_cast<std::uint16_t>(limit);
}

result_info_t Result(std::int32_t code, utf_string message) {
    result_info_t result;
    result.code = code;
    result.message = std::move(message);
    return result;
}

result_info_t NotApplicableOs(const utf_string& message) {
    YW_LOG_VERBOSE << message;
    return Result(result_info_t::notapplicable, message);
}

utf_string ConstraintsText(const OSVersionConstraints& c) {
    std::ostringstream text;
    text << "os='" << Number(c.osType) << "', distro='" << c.distribution << "', arch='"
         << Number(c.architecture) << "', min=" << c.minimumMajor << "." << c.minimumMinor << "."
         << c.minimumServicePack << ", max=" << c.maximumMajor << "." << c.maximumMinor << "."
         << c.maximumServicePack;
    return text.str();
}

// The wait for a detection program: seconds * 1000, held at the largest
// wait instead of wrapping round to a short (or zero) one.
DWORD WaitMilliseconds(std::uint64_t seconds) {
    constexpr DWORD largest = std::numeric_limits<DWORD>::max();
    return seconds > largest / 1000 ? largest : static_cast<DWORD>(seconds * 1000);
}

// The texts between runs of commas; nothing is trimmed, so "" gives the one
// empty text and a comma at either end adds an empty text.
std::set<utf_string> SuccessCodeSet(const utf_string& codes) {
    std::vector<utf_string> parts;
    boost::algorithm::split(parts, codes, boost::algorithm::is_any_of(","),
                            boost::algorithm::token_compress_on);
    return std::set<utf_string>(parts.begin(), parts.end());
}

}  // namespace

void AddWellknownPath(const utf_string& name, const utf_string& value,
                      ywCore::LookupContainer_t& table) {
    YW_LOG_VERBOSE << "adding " << name << " environment variable: " << value;
    table[name] = value;
}

ywCore::LookupContainer_t BuildWellknownPaths(const evaluationcontext& context) {
    ywCore::LookupContainer_t table = ywCore::GetWellknownPaths();
    utf_string plugins;
    utf_string staging;
    {
        std::lock_guard<std::recursive_mutex> lock(context.listener.directoryLock);
        plugins = context.listener.pluginsDirectory;
    }
    AddWellknownPath("%ROOTPLUGINPATH%", plugins, table);
    {
        std::lock_guard<std::recursive_mutex> lock(context.listener.directoryLock);
        staging = context.listener.stagingDirectory;
    }
    AddWellknownPath("%PLUGINSTAGINGPATH%", staging, table);
    const utf_string agentPath = zv::GetEnvironmentVariable("zviagent_path");
    AddWellknownPath("%ZVAGENTBINDIR%", boost::filesystem::path(agentPath).parent_path().string(),
                     table);
    return table;
}

result_info_t DependencyDetectionBase::doesFileExist(const evaluationcontext& context,
                                                     const detectionrule& rule,
                                                     const std::optional<utf_string>& path) const {
    const ywCore::LookupContainer_t table = BuildWellknownPaths(context);
    if (rule.fileDetectType == FileDetectType::fileexistsfromreg ||
        rule.fileDetectType == FileDetectType::fileversionfromreg) {
        YW_LOG_ERROR << "Detection rule evaluating windows registry is not available on linux.";
        return Result(result_info_t::notapplicable, kNotOnThisSystem);
    }
    const utf_string resolved = ywCore::ResolvePath(path ? *path : rule.filePath, table, false);
    // Throws for failures other than a missing entry (a path component that
    // is no directory counts as missing).
    const boost::filesystem::file_status status = boost::filesystem::status(resolved);
    if (!boost::filesystem::exists(status)) {
        YW_LOG_VERBOSE << "The file does not exist.";
        return Result(result_info_t::notsatisfied, "The file does not exist.");
    }
    YW_LOG_VERBOSE << "is true for file: " << resolved;
    return Result(result_info_t::satisfied, resolved);
}

result_info_t DependencyDetectionBase::checkFileVersion(const evaluationcontext&,
                                                        const detectionrule&,
                                                        const std::optional<utf_string>&) const {
    YW_LOG_ERROR << "Detection rule evaluating file versions is not available on linux.";
    return Result(result_info_t::notapplicable, kNotOnThisSystem);
}

result_info_t DependencyDetectionBase::compareFileVersions(DetectOperator op,
                                                           const ywCore::version& actual,
                                                           const ywCore::version& desired) const {
    YW_LOG_VERBOSE << "operator [" << Number(op) << "], value [" << VersionText(actual)
                   << "], desiredvalue [" << VersionText(desired) << "]";
    bool holds = false;
    const char* yes = "";
    utf_string no;
    switch (op) {
        case DetectOperator::equal:
            holds = actual == desired;
            yes = "The desired version value and actual value are equal.";
            no = "The desired version value: " + VersionText(desired) +
                 " and the actual value are not equal.";
            break;
        case DetectOperator::notequal:
            holds = actual != desired;
            yes = "The version's actual value is not equal to the desired value.";
            no = "The version's actual value is equal to the desired value.";
            break;
        case DetectOperator::lessthan:
            holds = actual < desired;
            yes = "The version's actual value is less than the desired value.";
            no = "The version's actual value is not less than the desired value.";
            break;
        case DetectOperator::greaterthan:
            holds = actual > desired;
            yes = "The version's actual value is greater than the desired value.";
            no = "The version's actual value is not greater than the desired value.";
            break;
        case DetectOperator::greaterthanorequalto:
            holds = actual >= desired;
            yes = "The version's actual value is greater than or equal to the desired value.";
            no = "The actual value is not greater than or equal to the desired value.";
            break;
        default: {
            const utf_string message = "invalid operator [" + std::to_string(Number(op)) + "]";
            YW_LOG_ERROR << message;
            return Result(result_info_t::error, message);
        }
    }
    return holds ? Result(result_info_t::satisfied, yes) : Result(result_info_t::notsatisfied, no);
}

result_info_t DependencyDetection::evaluateOperatingSystem(
    const OSVersionConstraints& constraints) const {
    YW_LOG_VERBOSE << "OS constraints [" << ConstraintsText(constraints) << "]";

    const utf_string hostType = HostFact("OSTYPE");
    switch (constraints.osType) {
        case OSType::windows:
            if (!boost::algorithm::iequals(hostType, "WINDOWS")) {
                return NotApplicableOs("The current operating system is not [windows].");
            }
            break;
        case OSType::linux_os:
            if (!boost::algorithm::iequals(hostType, "LINUX")) {
                return NotApplicableOs("The current operating system is not [linux].");
            }
            break;
        case OSType::aix:
            if (!boost::algorithm::iequals(hostType, "AIX")) {
                return NotApplicableOs("The current operating system is not [AIX].");
            }
            break;
        case OSType::any:
            // A rule without a distribution (read as "WINDOWS") comes from a
            // plug-in made for Windows only.
            if (!boost::algorithm::iequals(hostType, "WINDOWS") &&
                (constraints.distribution.empty() ||
                 boost::algorithm::iequals(constraints.distribution, "WINDOWS"))) {
                return NotApplicableOs(
                    "The current operating system is not Windows and plugin does not contain "
                    "OsDistro definition which means that it's old Windows plugin, or it's set to "
                    "[Windows].");
            }
            break;
        default: {
            const utf_string message =
                "Invalid OS type [" + std::to_string(Number(constraints.osType)) + "]";
            YW_LOG_ERROR << message;
            return Result(result_info_t::error, message);
        }
    }

    if (!boost::algorithm::iequals(constraints.distribution, "ANY")) {
        const utf_string hostDistribution = HostFact("OSDISTRO");
        if (!boost::algorithm::iequals(hostDistribution, constraints.distribution)) {
            return NotApplicableOs("The current operating system distro is [" + hostDistribution +
                                   "] but required distro is [" + constraints.distribution + "].");
        }
    }

    const char* required = nullptr;
    const char* mismatch = nullptr;
    switch (constraints.architecture) {
        case CpuArch::x86:
            required = "x86";
            mismatch = "The current operating system is not x86 bit.";
            break;
        case CpuArch::x64:
            required = "x64";
            mismatch = "The current operating system is not x64 bit.";
            break;
        case CpuArch::ppc32:
            required = "ppc32";
            mismatch = "The current operating system is not ppc32.";
            break;
        case CpuArch::ppc64:
            required = "ppc64";
            mismatch = "The current operating system is not ppc64.";
            break;
        case CpuArch::armv6:
            required = "armv6";
            mismatch = "The current operating system is not armv6.";
            break;
        case CpuArch::any:
            break;
        default: {
            const utf_string message = "Invalid operating system architecture type [" +
                                       std::to_string(Number(constraints.architecture)) + "]";
            YW_LOG_ERROR << message;
            return Result(result_info_t::error, message);
        }
    }
    if (required != nullptr &&
        !boost::algorithm::iequals(HostFact("OS_PROCESSOR_ARCHITECTURE"), required)) {
        return NotApplicableOs(mismatch);
    }

    VersionConstraints limits;
    limits.minimumMajor = constraints.minimumMajor;
    limits.minimumMinor = constraints.minimumMinor;
    limits.minimumBuild = constraints.minimumServicePack;
    limits.maximumMajor = constraints.maximumMajor;
    limits.maximumMinor = constraints.maximumMinor;
    limits.maximumBuild = constraints.maximumServicePack;
    // The version evaluation logs its own message.
    return evaluateVersion(limits, ywCore::version(HostFact("OSVERSION")),
                           "current operating system");
}

result_info_t DependencyDetection::evaluateVersion(const VersionConstraints& limits,
                                                   const ywCore::version& actualVersion,
                                                   const utf_string& name) const {
    constexpr std::uint16_t kUnsetMaximum = 65535;
    const ywCore::version actual(actualVersion.GetMajor(), actualVersion.GetMinor(), 0,
                                 actualVersion.GetRevision());
    const ywCore::version min(LimitPart(limits.minimumMajor, 0), LimitPart(limits.minimumMinor, 0),
                              0, LimitPart(limits.minimumBuild, 0));
    const ywCore::version max(LimitPart(limits.maximumMajor, kUnsetMaximum),
                              LimitPart(limits.maximumMinor, kUnsetMaximum), 0,
                              LimitPart(limits.maximumBuild, kUnsetMaximum));
    YW_LOG_VERBOSE << "version evaluation of " << name << "\nActual = Major: " << actual.GetMajor()
                   << " Minor: " << actual.GetMinor() << " SP: " << actual.GetRevision()
                   << "\nMin = Major: " << min.GetMajor() << " Minor: " << min.GetMinor()
                   << " SP: " << min.GetRevision() << "\nMax = Major: " << max.GetMajor()
                   << " Minor: " << max.GetMinor() << " SP: " << max.GetRevision();

    result_info_t result;
    if (actual < min) {
        result =
            Result(result_info_t::notapplicable,
                   "The " + name +
                       " does not meet the version minimum requirements. The minimum "
                       "version requirement is: " +
                       VersionText(min) + " and the current version is: " + VersionText(actual));
    } else if (actual > max) {
        result =
            Result(result_info_t::notapplicable,
                   "The " + name +
                       " does not meet the version maximum requirements. The maximum "
                       "version requirement is: " +
                       VersionText(max) + " and the current version is: " + VersionText(actual));
    } else {
        result = Result(result_info_t::satisfied, "The " + name + " meets the requirements.");
    }
    YW_LOG_VERBOSE << result.message;
    return result;
}

result_info_t DependencyDetection::evaluateAgentVersion(const VersionConstraints& limits) const {
    std::uint64_t packed = 0;
    ywCore::InitBuildVersion(packed);
    if (!ywCore::QueryFileVersion(packed, zv::directories::GetProgramPath())) {
        return Result(result_info_t::notapplicable, "Failed to evaluate agent version");
    }
    const ywCore::version built(
        static_cast<std::uint16_t>(packed >> 48), static_cast<std::uint16_t>(packed >> 32),
        static_cast<std::uint16_t>(packed >> 16), static_cast<std::uint16_t>(packed));
    return evaluateVersion(limits, built, "agent");
}

result_info_t DependencyDetection::evaluateFile(const evaluationcontext& context,
                                                const detectionrule& rule) const {
    switch (rule.fileDetectType) {
        case FileDetectType::fileexists:
        case FileDetectType::fileexistsfromreg:
            return doesFileExist(context, rule);
        case FileDetectType::fileversion:
        case FileDetectType::fileversionfromreg:
            return checkFileVersion(context, rule);
    }
    throw ywException(kUnsupportedValue,
                      "DependencyDetection::evaluateFile() Unknown detectiontype.");
}

result_info_t DependencyDetection::evaluateExecutable(const evaluationcontext& context,
                                                      const detectionrule& rule) const {
    se_exception_initializer guard;
    try {
        YW_LOG_VERBOSE << "received [" << rule.binary << "] [" << rule.commandline << "]";
        const ywCore::LookupContainer_t table = BuildWellknownPaths(context);
        const utf_string program = ywCore::ResolvePath(rule.binary, table, false);
        const utf_string arguments = ywCore::ResolvePath(rule.commandline, table, false);
        YW_LOG_VERBOSE << "executing [" << program << "] [" << arguments
                       << "], timeout[s]=" << rule.executeWaitTimeInSeconds;

        const ywCore::event_handle_t stop = context.listener.GetShutdownEvent();
        if (stop && ywCore::WaitForSingleEvent(stop, 0) == 0) {
            return Result(result_info_t::notsatisfied,
                          "Executable not run: the plug-in is stopping");
        }
        // It leads a group of its own, which a stop ends whole, and runs in
        // the folder the program was started in.
        const ywnetsys::ExecProcInfo_ptr_t child = ywnetsys::Create_Process(
            program, arguments, zv::directories::GetChildWorkingDirectory(nullptr), nullptr, false,
            true);
        const ywnetsys::ChildWait waited = ywnetsys::WaitForExitOrStop(
            *child, WaitMilliseconds(rule.executeWaitTimeInSeconds), stop);
        if (waited == ywnetsys::ChildWait::Stopped) {
            return Result(result_info_t::notsatisfied,
                          "Executable was ended: the plug-in is stopping");
        }
        if (waited == ywnetsys::ChildWait::TimedOut) {
            YW_LOG_WARN << "execution timeout";
            if (rule.executeTerminateOnTimeout) {
                YW_LOG_INFO << "killing";
                child->KillWait(kTerminateCloseWaitMs, kTerminateExitWaitMs);
                YW_LOG_VERBOSE << "killed";
            }
            return Result(result_info_t::notsatisfied, "Executable timed out");
        }

        const std::set<utf_string> accepted = SuccessCodeSet(rule.successCodes);
        const ywnetsys::ExecProcInfo::exit_code_t exit = child->GetExitCode();
        // A death by signal (minus its number) reads as a large unsigned
        // code that no ordinary success code matches.
        const utf_string code = std::to_string(static_cast<std::uint64_t>(exit.second));
        YW_LOG_INFO << "process exited; status=" << exit.first << "; exit code=" << code;
        if (accepted.count(code) != 0) {
            return Result(result_info_t::satisfied,
                          "Successfully detected executable; exit code=" + code);
        }
        return Result(result_info_t::notsatisfied,
                      "Running '" + program + "' executable failed; exit code=" + code);
    } catch (...) {
        guard.HandleCurrentException(kExecutableGuardSource, __LINE__);
    }
    if (guard.size() != 0) {
        const utf_string text = guard.GetErrorText();
        YW_LOG_INFO << "Execution failed: " << text;
        return Result(result_info_t::notsatisfied, "Could not run executable" + text);
    }
    YW_LOG_INFO << "Execution failed: unknown error occurred";
    return Result(result_info_t::notsatisfied, "Could not run executable; unknown error occurred");
}

}  // namespace ywPluginManager
