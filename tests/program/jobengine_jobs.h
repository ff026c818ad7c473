#pragma once
// The job types that the job engine's whole-program tests and its benchmark
// run: a plug-in folder "Test" with its job-type file and shell scripts, and
// the "AddJob" bodies that name them. Free of the test framework, so that a
// build without tests (the benchmarks) uses the same jobs.
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/text/rjson.h"

namespace programtest {

// The job types of the test plug-in folder, as a request names them.
inline constexpr char kEchoJobType[] = "Test.Echo, Test, Version=1.0.0.0";
inline constexpr char kTrapJobType[] = "Test.Trap, Test, Version=1.0.0.0";
inline constexpr char kSleepJobType[] = "Test.Sleep, Test, Version=1.0.0.0";
inline constexpr char kTreeJobType[] = "Test.Tree, Test, Version=1.0.0.0";
inline constexpr char kLargeJobType[] = "Test.Large, Test, Version=1.0.0.0";
// What the echo job's result carries: "abc" in Base64.
inline constexpr char kEchoOutput[] = "YWJj";

// The job programs of the folder "Test": each reads the job's description
// from its input first. The echo job answers at once; the trap job writes
// its pid, then a line to "trapped" for each SIGTERM and runs on; the
// sleep job marks its start in "sleep-started" (one line each) and answers
// after a second; the tree job adds its pid (the id of the process group it
// leads) to "tree.pid" and starts a helper in the background and one in the
// foreground, which run for minutes.
inline constexpr char kEchoScript[] =
    "#!/bin/sh\ncat >/dev/null\n"
    "printf '%s\\n' '{\"type\":\"result\",\"outcome\":\"success\",\"data\":\"abc\"}'\n";
inline constexpr char kTrapScript[] =
    "#!/bin/sh\ncat >/dev/null\ntrap 'echo term >>trapped' TERM\necho $$ >trap.pid\n"
    "while :; do sleep 0.1; done\n";
inline constexpr char kSleepScript[] =
    "#!/bin/sh\ncat >/dev/null\necho $$ >>sleep-started\nsleep 1\n"
    "printf '%s\\n' '{\"type\":\"result\",\"outcome\":\"success\",\"data\":\"abc\"}'\n";

inline constexpr char kTreeScript[] =
    "#!/bin/sh\ncat >/dev/null\necho $$ >>tree.pid\nsleep 300 &\nsleep 301\n";
// The large job's result carries as many bytes of data as the file
// "large.size" of its folder names: Base64 of random bytes, which neither
// needs escaping nor packs much smaller.
inline constexpr char kLargeScript[] =
    "#!/bin/sh\ncat >/dev/null\nn=$(cat large.size)\n"
    "printf '%s' '{\"type\":\"result\",\"outcome\":\"success\",\"data\":\"'\n"
    "head -c $((n / 4 * 3 + 3)) /dev/urandom | base64 -w0 | head -c \"$n\"\n"
    "printf '%s\\n' '\"}'\n";

inline std::string JobTypesFile() {
    const auto type = [](const char* name, const char* script) {
        return std::string("\"") + name + "\":{\"command\":\"/bin/sh\",\"args\":[\"" + script +
               "\"],\"timeout\":120}";
    };
    return "{\"JobTypes\":{" + type("Test.Echo, Test", "echo.sh") + "," +
           type("Test.Trap, Test", "trap.sh") + "," + type("Test.Sleep, Test", "sleep.sh") + "," +
           type("Test.Tree, Test", "tree.sh") + "," + type("Test.Large, Test", "large.sh") + "}}";
}

// The folder (made 0755) with the job-type file (0644) and the scripts
// (0755), as the engine trusts them.
inline void WriteJobTypesFolder(const std::string& dir) {
    boost::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    const auto write = [](const std::string& path, const std::string& text, mode_t mode) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out) throw std::runtime_error("cannot write " + path);
        }
        ::chmod(path.c_str(), mode);
    };
    write(dir + "/JobEngineConfiguration.json", JobTypesFile(), 0644);
    for (const auto& script :
         {std::make_pair("echo.sh", kEchoScript), std::make_pair("trap.sh", kTrapScript),
          std::make_pair("sleep.sh", kSleepScript), std::make_pair("tree.sh", kTreeScript),
          std::make_pair("large.sh", kLargeScript)}) {
        write(dir + "/" + script.first, script.second, 0755);
    }
}

// An "AddJob" body for the job type: one run as soon as it is added, or
// one every `period` seconds.
inline std::string JobRequest(const std::string& jobType, int period = 0) {
    zv::rjson job = zv::rjson::object();
    job.add("JobNamespace", "Test")
        .add("JobType", jobType)
        .add("Timeout", "00:02:00")
        .add("ResultTTL", "01:00:00")
        .add("JobConfiguration", "")
        .add("Credential", zv::rjson())
        .add("priority", "Normal");
    zv::rjson schedule = zv::rjson::object();
    schedule.add("Job", job).add("NotificationAddress", "zvtesthub");
    if (period == 0) {
        schedule.add("IsOneShot", true).add("RunOnce", true);
    } else {
        char frequency[16];
        std::snprintf(frequency, sizeof(frequency), "00:00:%02d", period);
        schedule.add("Frequency", frequency);
    }
    return schedule.write();
}

}  // namespace programtest
