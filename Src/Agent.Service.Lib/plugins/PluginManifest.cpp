#include "Agent.Service.Lib/plugins/PluginManifest.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/date_time/posix_time/time_parsers.hpp>
#include <sstream>

namespace {

bool IsYes(const utf_string& text) {
    return boost::iequals(text, "true") || boost::iequals(text, "yes") || text == "1";
}

std::int64_t ParseDurationUs(const utf_string& text) {
    return boost::posix_time::duration_from_string(text).total_microseconds();
}

}  // namespace

void ReadStringValue(const zv::rjson& object, utf_string& field, const utf_string& key,
                     const std::optional<utf_string>& defaultText) {
    if (object.has(key)) {
        field = object.at(key).to_string();
    } else if (defaultText) {
        field = *defaultText;
    }
}

void ReadDurationValue(const zv::rjson& object, double& field, const utf_string& key,
                       const utf_string& defaultText, std::int64_t noneValueUs) {
    utf_string text;
    ReadStringValue(object, text, key, defaultText);
    std::int64_t microseconds = noneValueUs;
    if (text.empty() || boost::iequals(text, "none")) {
        microseconds = noneValueUs;
    } else if (boost::iequals(text, "default")) {
        microseconds = defaultText.empty() ? noneValueUs : ParseDurationUs(defaultText);
    } else {
        microseconds = ParseDurationUs(text);
    }
    field = static_cast<double>(microseconds / 1000) / 1000.0;
}

PluginManifest_t PluginManifest_t::Read(const zv::rjson& root) {
    PluginManifest_t manifest;
    // Also the check that the root is an object.
    manifest.id = root.at("id").to_string();
    ReadStringValue(root, manifest.name, "name", utf_string());
    ReadStringValue(root, manifest.version, "version", utf_string());
    ReadStringValue(root, manifest.processType, "processType", utf_string());
    ReadStringValue(root, manifest.preload, "preload", utf_string("0"));
    ReadStringValue(root, manifest.fileName, "fileName", std::nullopt);
    ReadStringValue(root, manifest.commandLineArguments, "commandLineArguments", std::nullopt);
    ReadStringValue(root, manifest.path, "path", std::nullopt);
    ReadStringValue(root, manifest.logsFolder, "logsFolder", std::nullopt);
    ReadDurationValue(root, manifest.logRetentionPeriod, "logRetentionPeriod", "335:59:59.000", 0);
    ReadStringValue(root, manifest.diagnosticMessage, "diagnosticMessage", std::nullopt);
    ReadStringValue(root, manifest.fipsPaths, "fipsPaths", std::nullopt);
    ReadDurationValue(root, manifest.idleShutdownTimeout, "idleShutdownTimeout", "0:0:30.000",
                      kManifestNoneDurationUs);
    ReadDurationValue(root, manifest.watchDogInterval, "watchDogInterval", "0:2:00.000",
                      kManifestNoneDurationUs);
    utf_string failures;
    ReadStringValue(root, failures, "watchDogFailuresBeforeRestart", std::nullopt);
    if (!failures.empty()) {
        std::istringstream stream(failures);
        std::uint64_t count = 0;
        if (!(stream >> count)) count = 0;
        manifest.watchDogFailuresBeforeRestart = count;
    }
    ReadStringValue(root, manifest.ipcProtocol, "ipcProtocol", utf_string("ipc_mq_v1"));
    return manifest;
}

bool PluginManifest_t::HasWorkerProcess() const {
    return boost::iequals(processType, "exe") && !fileName.empty();
}

bool PluginManifest_t::IsPreload() const {
    return IsYes(preload);
}
