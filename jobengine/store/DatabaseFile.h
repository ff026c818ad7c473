#pragma once
// The job database holds results and the enciphered job descriptions, so
// its file is readable by its owner only. A damaged database is moved aside
// (never deleted) so that the engine can start with a fresh one; a file at
// its path that is no database at all (a wrong "db_filepath") is someone
// else's, and is left exactly as it is.
#include <string>

#include "jobengine/store/SchedulerSQLException.h"

namespace JobEngine {

// The database file begins as an SQLite database but is not a readable
// one, or fails its integrity check.
class DamagedDatabaseException : public SchedulerSQLException {
public:
    using SchedulerSQLException::SchedulerSQLException;
};

// The file at the database path is neither empty nor begins with the SQLite
// header, or is a readable SQLite database that holds tables but none of
// the engine's: not the engine's database. Nothing of it was changed.
class ForeignFileException : public SchedulerException {
public:
    using SchedulerException::SchedulerException;
};

// Renames the file, and its journal files ("-wal", "-shm") where present,
// to the path + ".damaged-" + the UTC time as YYYYMMDDTHHMMSSZ (+ the
// journal's suffix), never over an existing file (".1", ".2"... are added
// then). The new path of the database file; empty, with errno set, when it
// could not be moved.
std::string MoveDamagedDatabaseAside(const std::string& path);

// Creates a missing file empty with mode 0600 (never through a link); a
// link, a folder or another file that is not a regular one, and a regular
// file that is neither empty nor begins with the SQLite header, throw
// ForeignFileException, each named, and are not changed. Any other failure
// is left to the open that follows, which reports it.
void PrepareDatabaseFile(const std::string& path);

// Takes the group and other bits off the regular file at the path (not
// through a link): for a file found to be the engine's database, damaged or
// not, since it holds the results and the enciphered descriptions.
void MakeDatabaseFilePrivate(const std::string& path);

}  // namespace JobEngine
