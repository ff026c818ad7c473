#pragma once
// The table of job types that the installed plug-ins declare in their
// "JobEngineConfiguration.json" files below the plug-ins root. Entries are
// only ever added, so a reference to one stays valid while the table lives.
#include <sys/types.h>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "jobengine/exec/JobTypeCommand.h"

namespace JobEngine {

// The failure of a job-type lookup, told apart from any other
// std::out_of_range of a start; its text is that of map::at.
class JobTypeNotFound : public std::out_of_range {
public:
    JobTypeNotFound() : std::out_of_range("map::at") {}
};

class JobTypes {
public:
    // Adds every job type found below the root that the table does not know
    // yet. Throws JsonJobException when the root is no folder.
    void LoadJobTypes(const std::string& root);
    // The entry of a job type, named whole or by its first two
    // comma-separated parts; throws JobTypeNotFound (a std::out_of_range,
    // "map::at").
    const JobTypeExecutionInfo& GetJobTypeInfo(const std::string& job_type);

private:
    // Adds one file's job types; errors are logged, never thrown. A job type
    // whose folder, program or script (a file an argument names, or could
    // name before the job runs: a name that is no file yet, a folder that a
    // file could replace), or a folder above one of them up to the plug-ins
    // root, root or the engine's own user does not control, or whose
    // program does not resolve to a file, is left out with a line that
    // names the path and why: the engine would run what another user put
    // there. Runs with the table's lock held.
    void process_jobtypes_file(const std::string& path, const std::string& root);
    using Visited_t = std::set<std::pair<dev_t, ino_t>>;
    // Depth first, entries in name order; unreadable folders and entries
    // are skipped, a folder already visited is not entered again.
    void scan_directory(const std::string& path, const std::string& root, Visited_t& visited);

    std::mutex m_mutex;
    std::map<std::string, JobTypeExecutionInfo> m_types;
};

}  // namespace JobEngine
