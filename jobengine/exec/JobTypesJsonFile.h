#pragma once
// One "JobEngineConfiguration.json" in memory: the job types a plug-in
// declares, by name.
#include <map>
#include <string>

#include "core/text/rjson.h"
#include "jobengine/exec/JobTypeCommand.h"

namespace JobEngine {

class JobTypesJsonFile {
public:
    // Names compared byte for byte.
    using JobTypeMap_t = std::map<std::string, JobTypeCommand>;

    // Reads the file at once (load).
    explicit JobTypesJsonFile(const std::string& path);

    // Reads and parses the file, which must be a regular file that only root
    // or the engine's own user can change; throws JsonJobException.
    void load(const std::string& path);
    // The "JobTypes" member of a parsed file; a name repeated in it keeps
    // its last declaration.
    static JobTypeMap_t deserializeFromJson(const zv::rjson& json);
    // One line per job type: name, " : ", command line.
    std::string to_string() const;

    const std::string& path() const { return m_path; }
    const JobTypeMap_t& job_types() const { return m_job_types; }

private:
    std::string m_path;
    JobTypeMap_t m_job_types;
};

}  // namespace JobEngine
