#include "jobengine/agent/JobEngineConfiguration.h"

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <cstdlib>
#include <ostream>

#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/logging/logsite.h"
#include "core/settings/XmlParameters.h"
#include "core/text/BoolText.h"

namespace JobEngine {

namespace {

constexpr const char* kDefaultDbFilepath = "jobdb.sqlite";
constexpr std::int32_t kDefaultResultMgrIntervalSecs = 30;
constexpr std::int32_t kDefaultJobresultTtlExtensionMins = 60;
constexpr std::int32_t kDefaultJobresultMaxBurst = 20;

using ConfigSection_t = ywCore::XmlSectionMap_t;

// The section's child elements by name, compared without regard to case (a
// later one of the same name wins); its attributes and comments are no
// settings.
ConfigSection_t CollectConfigSection(const ywAsyncRpcCommon::CMapXml& document,
                                     const std::string& path) {
    ConfigSection_t section;
    const auto* element = document.FindChild(path);
    if (!element) return section;
    for (const auto& child : *element) {
        if (!ywCore::xml::IsElementName(child.first)) continue;
        section[child.first] = child.second.data();
    }
    return section;
}

// A whole number of the section: the default when absent or empty, else an
// optional sign and decimal digits that fit 32 bits; anything else throws
// boost::bad_lexical_cast.
std::int32_t ConfigNumber(const ConfigSection_t& section, const std::string& key,
                          std::int32_t defaultValue) {
    const auto found = section.find(key);
    if (found == section.end() || found->second.empty()) return defaultValue;
    return boost::lexical_cast<std::int32_t>(found->second);
}

void ExportVariable(const char* name, const std::string& value) {
    YW_LOG_INFO << "Setting " << name << " = " << value;
    ::setenv(name, value.c_str(), 1);
}

}  // namespace

JobEngineConfiguration& JobEngineConfiguration::instance() {
    return *ywCore::singleton<JobEngineConfiguration>::instance();
}

void JobEngineConfiguration::ResetForTests() {
    ywCore::singleton<JobEngineConfiguration>::destroy();
}

JobEngineConfiguration::JobEngineConfiguration()
    : m_db_filepath(kDefaultDbFilepath),
      m_result_mgr_interval_secs(kDefaultResultMgrIntervalSecs),
      m_jobresult_ttl_extension_mins(kDefaultJobresultTtlExtensionMins),
      m_enable_performance_counters(true),
      m_jobresult_max_burst(kDefaultJobresultMaxBurst),
      m_trace_sql(false) {
    namespace fs = boost::filesystem;
    const fs::path workingDirectory = fs::current_path();
    m_working_directory = workingDirectory.string();
    // The agent starts the program in its own folder, one below the
    // plug-ins folder.
    const fs::path pluginsRoot = fs::canonical(fs::path(".."), workingDirectory);
    m_plugins_root = pluginsRoot.string();
    m_shared_libs_path = (pluginsRoot / "SharedPythonLibs").string() + ":" + m_plugins_root;
    ExportVariable("PLUGINSROOT", m_plugins_root);
    ExportVariable("PYTHONPATH", m_shared_libs_path);
}

JobEngineConfiguration::~JobEngineConfiguration() = default;

void JobEngineConfiguration::configure_from_file(const ywAsyncRpcCommon::CMapXml& document,
                                                 const std::string& rootName) {
    YW_LOG_INFO << "Processing jobengine configuration file...";

    const ConfigSection_t executer = CollectConfigSection(document, rootName + ".executer");
    if (!executer.empty()) {
        bool counters = true;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            const auto found = executer.find("enable_performance_counters");
            m_enable_performance_counters =
                found == executer.end() || ywCore::ParseBoolText(found->second, true);
            counters = m_enable_performance_counters;
        }
        YW_LOG_INFO << "Performance Counters are " << (counters ? "" : "NOT ") << "being used.";
    } else {
        YW_LOG_WARN << "Unable to get executer config section";
    }

    const ConfigSection_t jobengine = CollectConfigSection(document, rootName + ".jobengine");
    if (!jobengine.empty()) {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto path = jobengine.find("db_filepath");
        if (path == jobengine.end()) {
            m_db_filepath = kDefaultDbFilepath;
        } else if (path->second.empty()) {
            // An empty path would make SQLite open a private temporary
            // database that goes on close: every job and result would be
            // lost at each restart.
            YW_LOG_WARN << "Empty db_filepath ignored, keeping [" << m_db_filepath << "]";
        } else {
            m_db_filepath = path->second;
        }
        m_result_mgr_interval_secs =
            ConfigNumber(jobengine, "result_mgr_interval_secs", kDefaultResultMgrIntervalSecs);
        m_jobresult_ttl_extension_mins = ConfigNumber(jobengine, "jobresult_ttl_extension_mins",
                                                      kDefaultJobresultTtlExtensionMins);
        m_jobresult_max_burst =
            ConfigNumber(jobengine, "jobresult_max_burst", kDefaultJobresultMaxBurst);
    } else {
        YW_LOG_WARN << "Unable to get jobengine config section";
    }

    apply_command_line();

    YW_LOG_INFO << *this;
}

void JobEngineConfiguration::apply_command_line() {
    std::lock_guard<std::mutex> lock(m_lock);
    apply_command_line_locked();
}

void JobEngineConfiguration::apply_command_line_locked() {
    if (m_command_line.Find("dbfile") != m_command_line.end()) {
        const std::string dbfile = m_command_line.GetString("dbfile");
        if (!dbfile.empty()) m_db_filepath = dbfile;
    }
    m_trace_sql = m_command_line.Find("sql") != m_command_line.end() &&
                  ywCore::ParseBoolText(m_command_line.GetString("sql"), false);
}

void JobEngineConfiguration::set_command_line(const ywCore::CommandLineArgs& commandLine) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_command_line = commandLine;
}

void JobEngineConfiguration::set_endpoint(const std::string& value) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_endpoint = value;
}

void JobEngineConfiguration::set_device_id(const std::string& value) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_device_id = value;
}

void JobEngineConfiguration::set_ams_id(const std::string& value) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_ams_id = value;
}

#define JOBENGINE_CONFIGURATION_GETTER(type, name) \
    type JobEngineConfiguration::name() const {    \
        std::lock_guard<std::mutex> lock(m_lock);  \
        return m_##name;                           \
    }

JOBENGINE_CONFIGURATION_GETTER(std::string, db_filepath)
JOBENGINE_CONFIGURATION_GETTER(std::int32_t, result_mgr_interval_secs)
JOBENGINE_CONFIGURATION_GETTER(std::int32_t, jobresult_ttl_extension_mins)
JOBENGINE_CONFIGURATION_GETTER(bool, enable_performance_counters)
JOBENGINE_CONFIGURATION_GETTER(std::int32_t, jobresult_max_burst)
JOBENGINE_CONFIGURATION_GETTER(bool, trace_sql)
JOBENGINE_CONFIGURATION_GETTER(std::string, endpoint)
JOBENGINE_CONFIGURATION_GETTER(std::string, device_id)
JOBENGINE_CONFIGURATION_GETTER(std::string, ams_id)
JOBENGINE_CONFIGURATION_GETTER(std::string, working_directory)
JOBENGINE_CONFIGURATION_GETTER(std::string, plugins_root)
JOBENGINE_CONFIGURATION_GETTER(std::string, shared_libs_path)
JOBENGINE_CONFIGURATION_GETTER(ywCore::CommandLineArgs, command_line)

#undef JOBENGINE_CONFIGURATION_GETTER

std::ostream& operator<<(std::ostream& os, const JobEngineConfiguration& configuration) {
    os << "JobEngine config follows:\n"
       << "\tEP:        " << configuration.endpoint() << "\n"
       << "\tID:        " << configuration.device_id() << "\n"
       << "\tZUR ID:    " << configuration.ams_id() << "\n"
       << "\tDB path:   " << configuration.db_filepath() << "\n"
       << "\tPlugins:   " << configuration.plugins_root() << "\n"
       << "\tSharedPythonLibs: " << configuration.shared_libs_path() << "\n"
       << "\tEnable Performance Counters: " << (configuration.enable_performance_counters() ? 1 : 0)
       << "\n"
       << "\tTrace SQL: " << (configuration.trace_sql() ? 1 : 0) << "\n"
       << "\tResult Mgr Interval: " << configuration.result_mgr_interval_secs() << "\n"
       << "\tMinimum job result TTL: " << configuration.jobresult_ttl_extension_mins() << "\n"
       << "\tMaximum job result burst: " << configuration.jobresult_max_burst() << "\n";
    return os;
}

}  // namespace JobEngine
