#pragma once
// The agent's side of a plug-in program on the API, for the two-process
// tests: the plug-in client tests' agent helper, which starts the program,
// read line by line.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "line_peer.h"

namespace pluginapitest {

class AgentSidePeer : public zvtest::LinePeer {
public:
    explicit AgentSidePeer(const std::vector<std::string>& argv) : zvtest::LinePeer(argv) {}
    // The helper with the plug-in API's test program, on an endpoint and a
    // device ID of this process's own (told apart by the tag), the program
    // logging at the level into the file.
    AgentSidePeer(const std::string& tag, const std::string& logFile, const std::string& level)
        : AgentSidePeer({ZV_PLUGIN_AGENT_HELPER, "YWA" + tag + std::to_string(::getpid()),
                         "0b5e55ed-" + tag + "-" + std::to_string(::getpid()) + ".YWWP",
                         ZV_PLUGIN_API_PROGRAM, "plugin:logfilename=" + logFile,
                         "plugin:loglevel=" + level, "plugin:logtype=0"}) {}
    ~AgentSidePeer() { Kill(); }
    // The next line starting with the prefix; empty at the end or the limit.
    std::string Await(const std::string& prefix,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const std::string line = ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (line.empty()) return line;
            seen.push_back(line);
            if (line.rfind(prefix, 0) == 0) return line;
        }
        return std::string();
    }
    std::vector<std::string> seen;
};

}  // namespace pluginapitest
