#pragma once
// The agent-side helper program as a peer of the two-process tests: its
// standard input takes the commands, its standard output (shared with the
// plug-in it started) gives the lines both write.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "line_peer.h"

namespace pluginclienttest {

using Clock = std::chrono::steady_clock;

// The agent's side with its standard input and output on pipes.
class AgentHelper : public zvtest::LinePeer {
public:
    AgentHelper(const std::string& endpoint, const std::string& deviceId,
                const std::vector<std::string>& options = {})
        : zvtest::LinePeer(Argv(endpoint, deviceId, options)) {}
    ~AgentHelper() { Kill(); }
    void Command(const std::string& line) { EXPECT_TRUE(WriteLine(line)) << line; }
    // The helper's exit status, waited for up to the limit.
    int WaitExit(std::chrono::milliseconds limit) { return Wait(limit); }
    // Reads lines until one equals the text; false at the end or the limit.
    bool Expect(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            const std::string line =
                ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
            if (line == text) return true;
            if (line.empty()) return false;
            seen.push_back(line);
        }
        return false;
    }

    // Reads lines until each of the texts was seen, in any order (also
    // among the lines read before); false at the end or the limit.
    bool ExpectAll(const std::vector<std::string>& texts,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto missing = [&] {
            for (const auto& text : texts) {
                if (std::find(seen.begin(), seen.end(), text) == seen.end()) return true;
            }
            return false;
        };
        const auto end = Clock::now() + limit;
        while (missing()) {
            if (Clock::now() >= end) return false;
            const std::string line =
                ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
            if (line.empty()) return false;
            seen.push_back(line);
        }
        return true;
    }

    // Reads lines until one begins with the text and returns it; empty at
    // the end or the limit.
    std::string ExpectPrefix(const std::string& prefix,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            const std::string line =
                ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
            if (line.empty()) return line;
            if (line.compare(0, prefix.size(), prefix) == 0) return line;
            seen.push_back(line);
        }
        return std::string();
    }

    std::vector<std::string> seen;

private:
    static std::vector<std::string> Argv(const std::string& endpoint, const std::string& deviceId,
                                         const std::vector<std::string>& options) {
        std::vector<std::string> argv = {ZV_PLUGIN_AGENT_HELPER, endpoint, deviceId,
                                         ZV_PLUGIN_CLIENT_PROGRAM};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }
};

}  // namespace pluginclienttest
