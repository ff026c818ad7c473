#pragma once
// One plug-in's manifest: the JSON file "<id>.Agent.plugin" in the plug-ins
// directory, read into a plain record with the documented defaults. Every
// value is a JSON string (or null); a value of any other kind makes the whole
// manifest unreadable.
#include <cstdint>
#include <optional>

#include "core/base/types.h"
#include "core/text/rjson.h"

struct PluginManifest_t {
    utf_string id;
    utf_string name;
    utf_string version;
    // "exe" (without regard to case) with a non-empty fileName: the plug-in
    // runs as a process of its own.
    utf_string processType;
    // "true", "yes" or "1" (without regard to case): a preload plug-in.
    utf_string preload;
    // Folder of the executable, relative to the plug-ins directory.
    utf_string path;
    utf_string fileName;
    utf_string commandLineArguments;
    utf_string logsFolder;
    utf_string diagnosticMessage;
    utf_string fipsPaths;
    utf_string ipcProtocol;
    // Seconds; 0 keeps the logs for good.
    double logRetentionPeriod = 0.0;
    // Seconds; 9223372036854.775 stands for "never".
    double idleShutdownTimeout = 0.0;
    double watchDogInterval = 0.0;
    std::uint64_t watchDogFailuresBeforeRestart = 1;

    // Builds a manifest from the root value. Throws zv::basic_exception "Not
    // an object" / "Key not found", std::invalid_argument for a value that is
    // not a string, and the duration parser's exception for a bad duration.
    static PluginManifest_t Read(const zv::rjson& root);

    // Whether the manifest names a process of its own ("exe", fileName).
    bool HasWorkerProcess() const;
    // Whether preload holds "true", "yes" or "1" (without regard to case).
    bool IsPreload() const;
};

// "Never" of the duration fields: 2^63-1 microseconds.
constexpr std::int64_t kManifestNoneDurationUs = INT64_MAX;

// Sets `field` from the object's member `key` (null gives the empty text);
// without the member, to `defaultText` when given, else leaves it unchanged.
void ReadStringValue(const zv::rjson& object, utf_string& field, const utf_string& key,
                     const std::optional<utf_string>& defaultText);

// A duration in seconds, from the member's text or the default text: empty
// or "none" give `noneValueUs`, "default" the default text's duration, else
// the text read as hours:minutes:seconds.fraction. Stored with whole
// milliseconds.
void ReadDurationValue(const zv::rjson& object, double& field, const utf_string& key,
                       const utf_string& defaultText, std::int64_t noneValueUs);
