#pragma once
// Configures the process logger from the logging options of a command line,
// and logs a program's arguments.
#include <cstdint>

#include "core/logging/logger.h"
#include "core/settings/CommandLineArgs.h"

namespace ywCore {

// Connects the logger to the process settings: the host rows of its settings
// banner and the well-known variables of log file names. Safe to call again.
void ConnectLoggerToSettings() noexcept;

// Connects the logger to the process settings, then reads "debugbreak", "logfilesize",
// "logfilesnum", "logfilename", "loglevel", "logtype", "logfile" and "filewritethrough", hands the
// map to the process settings and initialises the logger. Without "loglevel" and "logfile" the
// logger logs to its file at defaultLevel, or stays off until a component switches it on when
// defaultLevel is 0. Throws boost::bad_lexical_cast for a number option that is not a 32-bit
// decimal integer; the logger is then left as it was.
void SetupLoggerFromCommandLine(CommandLineArgs& args, std::uint64_t defaultLevel = 0);

// Logs every argument ("parsed : ") and every unparsed argument
// ("unparsed : ") at the level, values of secret names censored.
void LogCommandLineArgs(const CommandLineArgs& args, logger::log_levels level);

}  // namespace ywCore
