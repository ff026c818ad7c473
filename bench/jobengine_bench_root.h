#pragma once
// What the job-engine benchmarks share: the signals the engine's threads
// take blocked as its program blocks them, a scratch folder with a plug-ins
// root that declares one job type running this program itself, and the
// engine's configuration made from that root.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <stdexcept>
#include <string>

#include "jobengine/agent/JobEngineConfiguration.h"

namespace jobbench {

// Blocks the signals that belong to the engine's own threads; call first.
inline void BlockEngineSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGPIPE, SIGUSR2}) sigaddset(&set, signal);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// This program's path.
inline std::string SelfPath() {
    return boost::filesystem::canonical("/proc/self/exe").string();
}

// A new scratch folder named after the benchmark; its path.
inline std::string MakeScratchFolder(const std::string& name) {
    std::string pattern = (boost::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (::mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Declares the job type `type` below the folder's plug-ins root, running
// this program with the arguments (a JSON array's members, written as
// given), and makes the engine's configuration find that root.
inline void DeclareSelfJobType(const std::string& folder, const std::string& type,
                               const std::string& jsonArgs) {
    const std::string types = folder + "/plugins/bench";
    boost::filesystem::create_directories(types);
    boost::filesystem::create_directories(folder + "/plugins/jobengine");
    std::ofstream(types + "/JobEngineConfiguration.json")
        << "{\"JobTypes\":{\"" << type << "\":{\"command\":\"" << SelfPath() << "\",\"args\":["
        << jsonArgs << "]}}}";
    // The configuration finds the plug-ins root from its first current folder.
    char here[4096];
    if (::getcwd(here, sizeof(here)) == nullptr ||
        ::chdir((folder + "/plugins/jobengine").c_str()) != 0) {
        throw std::runtime_error("cannot enter the plug-ins root");
    }
    static_cast<void>(JobEngine::JobEngineConfiguration::instance());
    if (::chdir(here) != 0) throw std::runtime_error("cannot leave the plug-ins root");
}

}  // namespace jobbench
