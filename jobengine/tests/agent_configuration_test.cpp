// The job engine's settings: the plug-in configuration document, the
// command line's overrides, the exported plug-in paths and the text form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <cstdlib>
#include <sstream>
#include <string>

#include "../../tests/support/log_capture.h"
#include "../../tests/support/temp_folder.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/settings/CommandLineArgs.h"
#include "core/settings/XmlParameters.h"
#include "jobengine/agent/JobEngineConfiguration.h"

namespace {

using JobEngine::JobEngineConfiguration;

ywAsyncRpcCommon::CMapXml JobConfigDocument(const std::string& xml,
                                            const std::string& root = "configuration") {
    ywAsyncRpcCommon::CMapXml document(root);
    document.GetTree() = ywCore::xml::Parse(xml);
    return document;
}

// Each test runs in a plug-in folder of its own, <tmp>/t/plugins/jobs, with
// a new configuration made there.
class JobEngineConfigurationTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        zvtest::FreshLogCaptureTest::SetUp();
        m_previous = boost::filesystem::current_path();
        m_root = boost::filesystem::canonical(m_folder.path()) / "t";
        boost::filesystem::create_directories(m_root / "plugins" / "jobs");
        boost::filesystem::current_path(m_root / "plugins" / "jobs");
        JobEngineConfiguration::ResetForTests();
    }
    void TearDown() override {
        JobEngineConfiguration::ResetForTests();
        boost::filesystem::current_path(m_previous);
        zvtest::FreshLogCaptureTest::TearDown();
    }

    zvtest::TempFolder m_folder{"jobengine-config"};
    boost::filesystem::path m_previous;
    boost::filesystem::path m_root;
};

TEST_F(JobEngineConfigurationTest, PluginPathsComeFromTheWorkingFolderAndAreExported) {
    const JobEngineConfiguration& configuration = JobEngineConfiguration::instance();
    const std::string plugins = (m_root / "plugins").string();
    const std::string python = plugins + "/SharedPythonLibs:" + plugins;
    EXPECT_EQ(configuration.working_directory(), (m_root / "plugins" / "jobs").string());
    EXPECT_EQ(configuration.plugins_root(), plugins);
    EXPECT_EQ(configuration.shared_libs_path(), python);
    ASSERT_NE(std::getenv("PLUGINSROOT"), nullptr);
    ASSERT_NE(std::getenv("PYTHONPATH"), nullptr);
    EXPECT_EQ(std::string(std::getenv("PLUGINSROOT")), plugins);
    EXPECT_EQ(std::string(std::getenv("PYTHONPATH")), python);
    EXPECT_TRUE(zvtest::AnyLogContains("Setting PLUGINSROOT = " + plugins));
    EXPECT_TRUE(zvtest::AnyLogContains("Setting PYTHONPATH = " + python));
}

struct JobConfigurationCase {
    const char* name;
    // An earlier run, with its own command line (nullptr: none).
    const char* earlierDocument;
    const char* earlierSql;
    // The run under test.
    const char* document;
    const char* sql;     // the command line's "sql" (nullptr: absent)
    const char* dbfile;  // the command line's "dbfile" (nullptr: absent)
    bool throws;
    // What the configuration holds afterwards.
    const char* db;
    int interval;
    int ttl;
    int burst;
    bool counters;
    bool trace;
    const char* logLine;  // a line the run logs (nullptr: none checked)
};

#define JE_SECTIONS(executer, jobengine)                                    \
    "<configuration><executer>" executer "</executer><jobengine>" jobengine \
    "</jobengine>"                                                          \
    "</configuration>"
#define JE_EARLIER                                                                \
    JE_SECTIONS("<enable_performance_counters>no</enable_performance_counters>",  \
                "<db_filepath>/var/jobs.db</db_filepath>"                         \
                "<result_mgr_interval_secs>11</result_mgr_interval_secs>"         \
                "<jobresult_ttl_extension_mins>22</jobresult_ttl_extension_mins>" \
                "<jobresult_max_burst>33</jobresult_max_burst>")

const JobConfigurationCase kJobConfigurationCases[] = {
    {"NoSectionsKeepDefaults", nullptr, nullptr, "<configuration/>", nullptr, nullptr, false,
     "jobdb.sqlite", 30, 60, 20, true, false, "Unable to get jobengine config section"},
    {"NoExecuterSectionKeepsCounters", JE_EARLIER, nullptr,
     "<configuration><jobengine><db_filepath>a.db</db_filepath></jobengine></configuration>",
     nullptr, nullptr, false, "a.db", 30, 60, 20, false, false,
     "Unable to get executer config section"},
    {"NoJobengineSectionKeepsItsFields", JE_EARLIER, nullptr,
     "<configuration><executer><x>1</x></executer></configuration>", nullptr, nullptr, false,
     "/var/jobs.db", 11, 22, 33, true, false, "Unable to get jobengine config section"},
    {"AbsentAndEmptyKeysTakeDefaults", JE_EARLIER, nullptr,
     JE_SECTIONS("<enable_performance_counters/>",
                 "<result_mgr_interval_secs></result_mgr_interval_secs>"),
     nullptr, nullptr, false, "jobdb.sqlite", 30, 60, 20, true, false,
     "Performance Counters are being used."},
    {"CountersNoInCapitalsTurnsThemOff", nullptr, nullptr,
     JE_SECTIONS("<enable_performance_counters>NO</enable_performance_counters>", ""), nullptr,
     nullptr, false, "jobdb.sqlite", 30, 60, 20, false, false,
     "Performance Counters are NOT being used."},
    {"CountersOffIsNotRecognisedSoTheyStayOn", JE_EARLIER, nullptr,
     JE_SECTIONS("<enable_performance_counters>off</enable_performance_counters>", ""), nullptr,
     nullptr, false, "/var/jobs.db", 11, 22, 33, true, false,
     "Performance Counters are being used."},
    {"KeysAndSectionsIgnoreCaseAndTheLastElementWins", nullptr, nullptr,
     "<configuration><JobEngine><DB_FILEPATH>first.db</DB_FILEPATH>"
     "<db_filepath>second.db</db_filepath><!-- a note --></JobEngine></configuration>",
     nullptr, nullptr, false, "second.db", 30, 60, 20, true, false, nullptr},
    {"EmptyDbFilepathIsIgnored", JE_EARLIER, nullptr,
     JE_SECTIONS("", "<db_filepath></db_filepath>"), nullptr, nullptr, false, "/var/jobs.db", 30,
     60, 20, false, false, "Empty db_filepath ignored, keeping [/var/jobs.db]"},
    {"CommandLineDbfileReplacesThePath", nullptr, nullptr,
     JE_SECTIONS("", "<db_filepath>a.db</db_filepath>"), nullptr, "/srv/cli.db", false,
     "/srv/cli.db", 30, 60, 20, true, false, nullptr},
    {"EmptyCommandLineDbfileKeepsThePath", nullptr, nullptr,
     JE_SECTIONS("", "<db_filepath>a.db</db_filepath>"), nullptr, "", false, "a.db", 30, 60, 20,
     true, false, nullptr},
    {"SignedNumbersAreTaken", nullptr, nullptr,
     JE_SECTIONS("",
                 "<result_mgr_interval_secs>-5</result_mgr_interval_secs>"
                 "<jobresult_ttl_extension_mins>+7</jobresult_ttl_extension_mins>"
                 "<jobresult_max_burst>2147483647</jobresult_max_burst>"),
     nullptr, nullptr, false, "jobdb.sqlite", -5, 7, 2147483647, true, false, nullptr},
    {"NumberFollowedByALetterStopsTheRun", JE_EARLIER, nullptr,
     JE_SECTIONS("",
                 "<db_filepath>new.db</db_filepath>"
                 "<result_mgr_interval_secs>12x</result_mgr_interval_secs>"
                 "<jobresult_ttl_extension_mins>1</jobresult_ttl_extension_mins>"
                 "<jobresult_max_burst>2</jobresult_max_burst>"),
     "yes", "/srv/cli.db", true, "new.db", 11, 22, 33, false, false, nullptr},
    {"NumberPastThirtyTwoBitsStopsTheRun", JE_EARLIER, nullptr,
     JE_SECTIONS("", "<jobresult_max_burst>2147483648</jobresult_max_burst>"), nullptr, nullptr,
     true, "jobdb.sqlite", 30, 60, 33, false, false, nullptr},
    {"SqlYesTracesOnEveryRun", JE_EARLIER, "yes", "<configuration/>", "yes", nullptr, false,
     "/var/jobs.db", 11, 22, 33, false, true, nullptr},
    {"WithoutSqlTheTraceIsResetOnEveryRun", JE_EARLIER, "yes", "<configuration/>", nullptr, nullptr,
     false, "/var/jobs.db", 11, 22, 33, false, false, nullptr},
    {"SqlWithAnotherValueDoesNotTrace", nullptr, nullptr, "<configuration/>", "on", nullptr, false,
     "jobdb.sqlite", 30, 60, 20, true, false, nullptr},
};

ywCore::CommandLineArgs JobCommandLine(const char* sql, const char* dbfile) {
    ywCore::CommandLineArgs args;
    if (sql) args.Set("sql", sql);
    if (dbfile) args.Set("dbfile", dbfile);
    return args;
}

TEST_F(JobEngineConfigurationTest, ConfigurationDocumentCases) {
    for (const auto& c : kJobConfigurationCases) {
        SCOPED_TRACE(c.name);
        JobEngineConfiguration::ResetForTests();
        JobEngineConfiguration& configuration = JobEngineConfiguration::instance();
        if (c.earlierDocument) {
            configuration.set_command_line(JobCommandLine(c.earlierSql, nullptr));
            configuration.configure_from_file(JobConfigDocument(c.earlierDocument),
                                              "configuration");
        }
        zvtest::ClearLog();
        configuration.set_command_line(JobCommandLine(c.sql, c.dbfile));
        if (c.throws) {
            EXPECT_THROW(
                configuration.configure_from_file(JobConfigDocument(c.document), "configuration"),
                boost::bad_lexical_cast);
        } else {
            EXPECT_NO_THROW(
                configuration.configure_from_file(JobConfigDocument(c.document), "configuration"));
        }
        EXPECT_EQ(configuration.db_filepath(), c.db);
        EXPECT_EQ(configuration.result_mgr_interval_secs(), c.interval);
        EXPECT_EQ(configuration.jobresult_ttl_extension_mins(), c.ttl);
        EXPECT_EQ(configuration.jobresult_max_burst(), c.burst);
        EXPECT_EQ(configuration.enable_performance_counters(), c.counters);
        EXPECT_EQ(configuration.trace_sql(), c.trace);
        if (c.logLine) {
            EXPECT_TRUE(zvtest::AnyLogContains(c.logLine)) << c.logLine;
        }
    }
}

TEST_F(JobEngineConfigurationTest, SectionsAreFoundUnderTheGivenRootName) {
    JobEngineConfiguration& configuration = JobEngineConfiguration::instance();
    configuration.configure_from_file(
        JobConfigDocument("<plugin><jobengine><jobresult_max_burst>3</jobresult_max_burst>"
                          "</jobengine></plugin>",
                          "plugin"),
        "plugin");
    EXPECT_EQ(configuration.jobresult_max_burst(), 3);
}

TEST_F(JobEngineConfigurationTest, TextFormHasItsTwelveLines) {
    JobEngineConfiguration& configuration = JobEngineConfiguration::instance();
    const std::string plugins = (m_root / "plugins").string();
    std::ostringstream before;
    before << configuration;
    EXPECT_EQ(before.str().substr(0, before.str().find("\tDB path:")),
              "JobEngine config follows:\n\tEP:        \n\tID:        \n\tZUR ID:    \n");

    configuration.set_ams_id("server-1");
    configuration.set_endpoint("agent-2");
    configuration.set_device_id("plugin-3");
    configuration.set_command_line(JobCommandLine("1", nullptr));
    zvtest::ClearLog();
    configuration.configure_from_file(
        JobConfigDocument(
            JE_SECTIONS("<enable_performance_counters>false</enable_performance_counters>",
                        "<db_filepath>/d/jobs.db</db_filepath>"
                        "<result_mgr_interval_secs>5</result_mgr_interval_secs>"
                        "<jobresult_ttl_extension_mins>6</jobresult_ttl_extension_mins>"
                        "<jobresult_max_burst>7</jobresult_max_burst>")),
        "configuration");
    const std::string expected =
        "JobEngine config follows:\n"
        "\tEP:        agent-2\n"
        "\tID:        plugin-3\n"
        "\tZUR ID:    server-1\n"
        "\tDB path:   /d/jobs.db\n"
        "\tPlugins:   " +
        plugins +
        "\n"
        "\tSharedPythonLibs: " +
        plugins + "/SharedPythonLibs:" + plugins +
        "\n"
        "\tEnable Performance Counters: 0\n"
        "\tTrace SQL: 1\n"
        "\tResult Mgr Interval: 5\n"
        "\tMinimum job result TTL: 6\n"
        "\tMaximum job result burst: 7\n";
    std::ostringstream after;
    after << configuration;
    EXPECT_EQ(after.str(), expected);
    // The run logs the same form as one line, whose inner line ends the
    // logger shows as "?".
    std::string logged = expected.substr(0, expected.size() - 1);
    for (char& ch : logged) {
        if (ch == '\n') ch = '?';
    }
    const auto texts = zvtest::LogTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "Processing jobengine configuration file...");
    EXPECT_EQ(texts.back(), logged);
}

#undef JE_EARLIER
#undef JE_SECTIONS

}  // namespace
