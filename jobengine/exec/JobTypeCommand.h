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
    // The file the command resolved to when its job type was checked (links
    // resolved): what the child runs, the command staying its first
    // argument. Empty: the command, looked up as a program name.
    std::string program;
    std::int64_t timeout = 300;  // seconds
};

}  // namespace JobEngine
