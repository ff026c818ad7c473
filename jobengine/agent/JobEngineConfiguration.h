#pragma once
// Every setting of the job-engine program: the job database, the results
// manager's periods and limits, the counter and SQL-trace switches, the
// identity texts of the registration, the plug-in paths handed to job
// programs, and the program's command line. One per process; every field is
// read and written under the object's lock.
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>

#include "core/base/singleton.h"
#include "core/settings/CommandLineArgs.h"

namespace ywAsyncRpcCommon {
class CMapXml;
}

namespace JobEngine {

class JobEngineConfiguration : private ywCore::singleton<JobEngineConfiguration> {
public:
    // The process's configuration, made on first use (which computes the
    // plug-in paths and exports PLUGINSROOT and PYTHONPATH).
    static JobEngineConfiguration& instance();
    // Tests only: ends the instance; the next use makes a new one.
    static void ResetForTests();

    ~JobEngineConfiguration() override;

    // Applies the sections rootName + ".executer" and rootName +
    // ".jobengine" of the plug-in configuration document, then the command
    // line's overrides, then logs the result. A whole number that does not
    // convert throws and leaves the rest of the run unapplied.
    void configure_from_file(const ywAsyncRpcCommon::CMapXml& document,
                             const std::string& rootName);
    // "dbfile" and "sql" of the command line.
    void apply_command_line();
    void set_command_line(const ywCore::CommandLineArgs& commandLine);

    void set_endpoint(const std::string& value);
    void set_device_id(const std::string& value);
    void set_ams_id(const std::string& value);

    std::string db_filepath() const;
    std::int32_t result_mgr_interval_secs() const;
    std::int32_t jobresult_ttl_extension_mins() const;
    bool enable_performance_counters() const;
    std::int32_t jobresult_max_burst() const;
    bool trace_sql() const;
    std::string endpoint() const;
    std::string device_id() const;
    std::string ams_id() const;
    std::string working_directory() const;
    std::string plugins_root() const;
    std::string shared_libs_path() const;
    ywCore::CommandLineArgs command_line() const;

private:
    JobEngineConfiguration();
    friend class ywCore::singleton<JobEngineConfiguration>;
    void apply_command_line_locked();

    std::string m_db_filepath;
    std::int32_t m_result_mgr_interval_secs;
    std::int32_t m_jobresult_ttl_extension_mins;
    bool m_enable_performance_counters;
    std::int32_t m_jobresult_max_burst;
    bool m_trace_sql;
    std::string m_endpoint;
    std::string m_device_id;
    std::string m_ams_id;
    std::string m_working_directory;
    std::string m_plugins_root;
    std::string m_shared_libs_path;
    ywCore::CommandLineArgs m_command_line;
    mutable std::mutex m_lock;
};

// The configuration's text form, one item per line (log lines).
std::ostream& operator<<(std::ostream& os, const JobEngineConfiguration& configuration);

}  // namespace JobEngine
