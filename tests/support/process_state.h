#pragma once
// What tests learn of the processes their subjects start: whether a pid
// still runs, and the pids a script wrote to a file, one a line.
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "wait_until.h"

namespace zvtest {

// True when the pid names no running process: none at all, or one that has
// ended and waits to be reaped.
inline bool NoLiveProcess(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

inline bool NoLiveProcesses(const std::vector<int>& pids) {
    for (const int pid : pids) {
        if (!NoLiveProcess(pid)) return false;
    }
    return true;
}

// The pids of the whole lines of the file.
inline std::vector<int> PidsInFile(const std::string& file) {
    std::vector<int> pids;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line) && !in.eof()) {
        if (!line.empty()) pids.push_back(std::stoi(line));
    }
    return pids;
}

// The first pid the file holds, once a whole line of it is there; 0 when
// none came within the deadline.
inline int WaitForPid(const std::string& file,
                      std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
    int pid = 0;
    WaitUntil(
        [&] {
            const std::vector<int> pids = PidsInFile(file);
            if (pids.empty()) return false;
            pid = pids.front();
            return true;
        },
        deadline);
    return pid;
}

}  // namespace zvtest
