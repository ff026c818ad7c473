#pragma once
// The job database holds results and the enciphered job descriptions, so
// its file is readable by its owner only. A file at its path that is no
// database, or a damaged one, is moved aside (never deleted) so that the
// engine can start with a fresh one.
#include <string>

#include "jobengine/store/SchedulerSQLException.h"

namespace JobEngine {

// The database file is not a database, or fails its integrity check.
class DamagedDatabaseException : public SchedulerSQLException {
public:
    using SchedulerSQLException::SchedulerSQLException;
};

// Renames the file, and its journal files ("-wal", "-shm") where present,
// to the path + ".damaged-" + the UTC time as YYYYMMDDTHHMMSSZ (+ the
// journal's suffix), never over an existing file (".1", ".2"... are added
// then). The new path of the database file; empty, with errno set, when it
// could not be moved.
std::string MoveDamagedDatabaseAside(const std::string& path);

// Creates a missing file empty with mode 0600 (never through a link), or
// takes the group and other bits off an existing one. A failure is left to
// the open that follows, which reports it.
void PrepareDatabaseFile(const std::string& path);

}  // namespace JobEngine
