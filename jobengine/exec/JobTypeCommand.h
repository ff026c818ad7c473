#pragma once
// How a job of one type is started: the program with its arguments as a
// job-type file declares them, and the folder and time-out of a run.
#include <cstdint>
#include <string>
#include <vector>

namespace JobEngine {

struct JobTypeCommand {
    std::string command;
    std::vector<std::string> args;

    // The command line for log lines: the command, then each argument after
    // one blank; nothing quoted.
    std::string to_string() const;
};

struct JobTypeExecutionInfo {
    std::string working_directory = ".";
    JobTypeCommand command;
    std::int64_t timeout = 300;  // seconds
};

}  // namespace JobEngine
