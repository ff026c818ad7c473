// Settings readers and writers of configuration documents, and the
// secure-string certificate.
#include "AsyncRpcCommon/config/ConfigUtility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "core/logging/logsite.h"
#include "core/security/securestring.h"
#include "core/threading/CommandScheduler.h"
#include "core/threading/ThreadpoolDynamic.h"
#include "rpc_test_support.h"

namespace {

using ywAsyncRpcCommon::CMapXml;
using ywAsyncRpcCommon::ConfigUtility;
using ywAsyncRpcCommon::param_map_t;
using ywAsyncRpcCommon::param_map_utility_T;
using ywAsyncRpcCommon::Policies_t;

using ConfigUtilityTest = rpctest::RpcTest;

// The document's text without the writer's line feeds and indentation.
std::string Text(const CMapXml& doc) {
    std::ostringstream out;
    doc.Write(out);
    std::string text;
    for (char c : out.str()) {
        if (c != '\n' && c != '\t') text += c;
    }
    return text;
}

TEST_F(ConfigUtilityTest, GetValueConvertsWholeTextsOrThrows) {
    const param_map_t map = {
        {"u_minus", "-1"}, {"u_plus", "+5"},        {"u_over", "18446744073709551616"},
        {"u_junk", "5x"},  {"empty", ""},           {"d_nan", "nan"},
        {"d_inf", "INF"},  {"d_ninf", "-Infinity"}, {"d_exp", "1e"},
        {"d_val", "2.5"}};
    using u64 = std::uint64_t;
    EXPECT_EQ(param_map_utility_T::GetValue<u64>(map, "U_MINUS", 7),
              std::numeric_limits<u64>::max());
    EXPECT_EQ(param_map_utility_T::GetValue<u64>(map, "u_plus", 7), 5u);
    EXPECT_EQ(param_map_utility_T::GetValue<u64>(map, "empty", 7), 7u);
    EXPECT_EQ(param_map_utility_T::GetValue<u64>(map, "missing", 7), 7u);
    EXPECT_THROW(param_map_utility_T::GetValue<u64>(map, "u_over", 7), boost::bad_lexical_cast);
    EXPECT_THROW(param_map_utility_T::GetValue<u64>(map, "u_junk", 7), boost::bad_lexical_cast);
    EXPECT_TRUE(std::isnan(param_map_utility_T::GetValue<double>(map, "d_nan", 1.0)));
    EXPECT_EQ(param_map_utility_T::GetValue<double>(map, "d_inf", 1.0),
              std::numeric_limits<double>::infinity());
    EXPECT_EQ(param_map_utility_T::GetValue<double>(map, "d_ninf", 1.0),
              -std::numeric_limits<double>::infinity());
    EXPECT_EQ(param_map_utility_T::GetValue<double>(map, "d_val", 1.0), 2.5);
    EXPECT_THROW(param_map_utility_T::GetValue<double>(map, "d_exp", 1.0), boost::bad_lexical_cast);
}

TEST_F(ConfigUtilityTest, ProcessAtomicAssignsOrKeepsAndSaysWhich) {
    const param_map_t map = {{"n", "-12"}, {"e", ""}, {"bad", "12a"}};
    std::atomic<std::int32_t> value{3};
    EXPECT_TRUE(param_map_utility_T::ProcessAtomic(map, "n", value, "caller()"));
    EXPECT_EQ(value.load(), -12);
    EXPECT_FALSE(param_map_utility_T::ProcessAtomic(map, "e", value, "caller()"));
    EXPECT_FALSE(param_map_utility_T::ProcessAtomic(map, "none", value, "caller()"));
    EXPECT_THROW(param_map_utility_T::ProcessAtomic(map, "bad", value, "caller()"),
                 boost::bad_lexical_cast);
    EXPECT_EQ(value.load(), -12);
    const auto lines = zvtest::CapturedLog();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].full, "caller() - n [-12], assigned value [-12]");
    EXPECT_EQ(lines[1].full, "caller() - e [], default value [-12]");
    EXPECT_EQ(lines[2].full, "caller() - none [], default value [-12]");
}

TEST_F(ConfigUtilityTest, GetListTakesTheBaseKeyOrIndexZeroThenCountsUp) {
    struct Case {
        param_map_t map;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{{"policy", "a"}, {"policy0", "b"}, {"policy1", "c"}}, {"a", "c"}},
        {{{"policy0", "b"}, {"policy2", "d"}}, {"b"}},
        {{{"policy", ""}, {"POLICY0", ""}, {"policy1", "x"}}, {"", "x"}},
        {{{"policy1", "x"}}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> list = {"kept"};
        EXPECT_EQ(param_map_utility_T::GetList(c.map, "policy", list), c.expected.size());
        list.erase(list.begin());
        EXPECT_EQ(list, c.expected);
    }
}

TEST_F(ConfigUtilityTest, ConfigLoggingLevelAndEnableTable) {
    struct Case {
        param_map_t map;
        bool enabledBefore;
        std::uint64_t levels;
        bool enabled;
    };
    const Case cases[] = {
        {{{"Level", "off"}, {"Enable", "true"}}, true, 0xFFFFFFFFu, false},
        {{{"Level", "Info"}}, false, 4, true},
        {{{"Level", "12"}}, false, 12, false},
        {{{"Level", "12"}}, true, 12, true},
        {{{"Level", "12"}, {"Enable", "maybe"}}, true, 12, false},
        {{{"Level", "warn"}, {"Enable", "NO"}}, true, 8, false},
        {{{"Enable", "yes"}}, false, 0x1F, true},
    };
    auto* log = ywCore::logger::instance();
    for (const auto& c : cases) {
        log->set_log_levels(0x1F);
        log->set_enabled(c.enabledBefore);
        ConfigUtility::ConfigLogging(c.map);
        EXPECT_EQ(log->get_log_levels(), c.levels) << c.map.begin()->second;
        EXPECT_EQ(log->is_enabled(), c.enabled) << c.map.begin()->second;
    }
    log->set_log_levels(0x1F);
    log->set_enabled(true);
    zvtest::ClearLog();
    ConfigUtility::ConfigLogging({{"Level", "off"}});
    log->set_enabled(true);
    log->set_log_levels(0x1F);
    EXPECT_TRUE(zvtest::AnyLogContains("log [off] : enabled [0], level [-1]"));
}

TEST_F(ConfigUtilityTest, ConfigLoggingAppliesNumbersFiltersAndStopsAtABadLevel) {
    auto* log = ywCore::logger::instance();
    ConfigUtility::ConfigLogging({{"max_file_size_mb", "7"},
                                  {"max_files_per_process", "3"},
                                  {"ExcludeFilter0", ""},
                                  {"ExcludeFilter1", "zebra"}});
    EXPECT_EQ(log->get_max_filesize(), 7);
    EXPECT_EQ(log->get_max_logfiles_per_process(), 3);
    EXPECT_TRUE(zvtest::AnyLogContains("max_file_size_mb [7], assigned value [7]"));
    zvtest::ClearLog();
    YW_LOG_INFO << "a zebra line";
    YW_LOG_INFO << "a plain line";
    const auto texts = zvtest::LogTexts();
    ASSERT_EQ(texts.size(), 1u);  // the empty entry was not added as a filter
    EXPECT_EQ(texts[0], "a plain line");

    // A level that is neither a name nor a number stops before the others.
    EXPECT_THROW(ConfigUtility::ConfigLogging({{"Level", "loud"}, {"max_file_size_mb", "9"}}),
                 boost::bad_lexical_cast);
    EXPECT_EQ(log->get_max_filesize(), 7);
    // The logger's own refusal passes on.
    EXPECT_THROW(ConfigUtility::ConfigLogging({{"max_file_size_mb", "0"}}), std::invalid_argument);
}

class IdleThread : public ywCore::EasyThreadImpl {
protected:
    utf_string GetThreadName() override { return "idle"; }
};

class FakeThreadpool : public ywCore::IThreadpool {
public:
    void submitwork(ywCore::IThreadwork*) override {}
    void submitwork(const ywCore::threadwork_ptr_t&) override {}
    std::size_t GetQueueSize() override { return 0; }
    bool IsStarted() override { return false; }
    ywCore::event_handle_t GetShutdownEvent() override { return m_shutdown.GetHandle(); }
    int start() override { return 0; }
    bool shutdown(DWORD) override { return true; }

private:
    ywCore::manualresetevent m_shutdown;
};

class FakePoolScheduler : public ywCore::CommandSchedulerImpl {
public:
    ywCore::IThreadpool& GetThreadpool() override { return m_pool; }
    ywCore::IStopwatch& GetStopwatch() override { return m_stopwatch; }

protected:
    void StartStopwatch() override {}
    void StopStopwatch() override {}
    utf_string GetThreadName() override { return "fake"; }

private:
    FakeThreadpool m_pool;
    ywCore::BestResStopwatch m_stopwatch;
};

TEST_F(ConfigUtilityTest, SchedulerAndPoolKeysApplyInOrderUntilOneFails) {
    ywCore::CommandSchedulerDyn scheduler("cfg", 1, 4, 100);
    auto& pool = dynamic_cast<ywCore::ThreadpoolDynamic&>(scheduler.GetThreadpool());

    ConfigUtility::ConfigScheduler({{"thread_wait_timeout", "-1"},
                                    {"min_threads", "2"},
                                    {"max_threads", "6"},
                                    {"pool_idle_timeout", "1500"}},
                                   scheduler, true);
    EXPECT_EQ(scheduler.GetInterval(), std::numeric_limits<DWORD>::max());
    EXPECT_EQ(pool.GetMinThreads(), 2);
    EXPECT_EQ(pool.GetMaxThreads(), 6);
    EXPECT_EQ(pool.GetIdleTimeout(), 1500u);

    EXPECT_THROW(ConfigUtility::ConfigScheduler(
                     {{"thread_wait_timeout", "700"}, {"min_threads", "abc"}}, scheduler, true),
                 boost::bad_lexical_cast);
    EXPECT_EQ(scheduler.GetInterval(), 700u);
    EXPECT_EQ(pool.GetMinThreads(), 2);

    EXPECT_THROW(ConfigUtility::ConfigThreadpool({{"min_threads", "0"}}, pool), std::runtime_error);
    EXPECT_THROW(ConfigUtility::ConfigThreadpool({{"min_threads", "-1"}}, pool),
                 std::runtime_error);
    EXPECT_THROW(
        ConfigUtility::ConfigThreadpool({{"min_threads", "3"}, {"max_threads", "x"}}, pool),
        boost::bad_lexical_cast);
    EXPECT_EQ(pool.GetMinThreads(), 3);
    EXPECT_EQ(pool.GetMaxThreads(), 6);

    IdleThread thread;
    ConfigUtility::ConfigThread({{"wait_timeout", "-1"}}, thread);
    EXPECT_EQ(thread.GetInterval(), std::numeric_limits<DWORD>::max());

    // Without the flag the pool keys are not read.
    ConfigUtility::ConfigScheduler({{"min_threads", "bad"}}, scheduler, false);

    FakePoolScheduler other;
    ConfigUtility::ConfigScheduler({{"thread_wait_timeout", "900"}, {"min_threads", "bad"}}, other,
                                   true);
    EXPECT_EQ(other.GetInterval(), 900u);
}

// A client processor that claims to be a server without being one.
class ClaimsToBeServer : public ywAsyncRpcCommon::ClientQueueProcessorImpl {
public:
    using ClientQueueProcessorImpl::ClientQueueProcessorImpl;
    bool IsServer() const override { return true; }
};

TEST_F(ConfigUtilityTest, QueueProcessorKeysAndTheServersScheduler) {
    const param_map_t keys{{"send_queue_timeout", "2.5"},   {"receive_queue_timeout", "inf"},
                           {"client_cache_timeout", "nan"}, {"thread_wait_timeout", "1200"},
                           {"min_threads", "2"},            {"max_threads", "5"}};

    // A client processor takes its four keys only, with or without the flag.
    ywAsyncRpcCommon::ClientQueueProcessorImpl client("cfg-client");
    const double cacheBefore = client.GetClientCacheTimeout();
    ConfigUtility::ConfigQueueProcessor(keys, client, true);
    EXPECT_DOUBLE_EQ(client.GetSendQueueTimeout(), 2.5);
    EXPECT_TRUE(std::isinf(client.GetReceiveQueueTimeout()));
    EXPECT_DOUBLE_EQ(client.GetClientCacheTimeout(), cacheBefore);
    EXPECT_EQ(client.GetThreadWaitTimeout(), 1200u);

    // A server processor with the flag also configures its scheduler and pool.
    ywAsyncRpcCommon::ServerQueueProcessorImpl server("cfg-server", 1, 4, 100);
    auto& scheduler = server.GetCommandScheduler();
    auto& pool = dynamic_cast<ywCore::ThreadpoolDynamic&>(scheduler.GetThreadpool());
    ConfigUtility::ConfigQueueProcessor(keys, server, false);
    EXPECT_EQ(server.GetThreadWaitTimeout(), 1200u);
    EXPECT_NE(scheduler.GetInterval(), 1200u);
    EXPECT_EQ(pool.GetMinThreads(), 1);
    ConfigUtility::ConfigQueueProcessor(keys, server, true);
    EXPECT_EQ(scheduler.GetInterval(), 1200u);
    EXPECT_EQ(pool.GetMinThreads(), 2);
    EXPECT_EQ(pool.GetMaxThreads(), 5);

    // A bad value stops the reading; the keys before it stay applied.
    EXPECT_THROW(ConfigUtility::ConfigQueueProcessor(
                     {{"send_queue_timeout", "7"}, {"thread_wait_timeout", "soon"}}, client, false),
                 boost::bad_lexical_cast);
    EXPECT_DOUBLE_EQ(client.GetSendQueueTimeout(), 7.0);
    EXPECT_EQ(client.GetThreadWaitTimeout(), 1200u);

    ClaimsToBeServer impostor("cfg-impostor");
    EXPECT_NO_THROW(ConfigUtility::ConfigQueueProcessor(keys, impostor, false));
    EXPECT_THROW(ConfigUtility::ConfigQueueProcessor(keys, impostor, true), std::bad_cast);
}

struct FakeCleanupTarget {
    double GetCleanupInterval() const { return interval; }
    double SetCleanupInterval(double value) {
        const double previous = interval;
        interval = value;
        return previous;
    }
    double interval = 60.0;
};

TEST_F(ConfigUtilityTest, CleanupIntervalTakesSecondsAndKeepsNanOrNegative) {
    struct Case {
        const char* text;
        double expected;
    };
    const Case cases[] = {{"2.5", 2.5},
                          {"inf", std::numeric_limits<double>::infinity()},
                          {"nan", 60.0},
                          {"-1", 60.0},
                          {"", 60.0}};
    for (const auto& c : cases) {
        FakeCleanupTarget target;
        ConfigUtility::ConfigCleanupInterval({{"cleanup_interval", c.text}}, target);
        EXPECT_EQ(target.interval, c.expected) << c.text;
    }
    FakeCleanupTarget target;
    EXPECT_THROW(ConfigUtility::ConfigCleanupInterval({{"cleanup_interval", "soon"}}, target),
                 boost::bad_lexical_cast);
    EXPECT_EQ(target.interval, 60.0);
}

CMapXml Policies(const std::string& settings) {
    CMapXml doc;
    std::string error;
    zvtest::TempFolder folder("policies");
    zvtest::WriteFile(folder.str("p.xml"), "<configuration><AdminTemplate>" + settings +
                                               "</AdminTemplate></configuration>");
    EXPECT_TRUE(doc.LoadXmlFile(folder.str("p.xml"), error)) << error;
    return doc;
}

TEST_F(ConfigUtilityTest, ConfigPoliciesReadsTheAdminTemplateList) {
    EXPECT_EQ(ConfigUtility::ConfigPolicies(
                  Policies("<policy>a</policy><policy0>b</policy0><policy1>c</policy1>")),
              (Policies_t{"a", "c"}));
    EXPECT_EQ(ConfigUtility::ConfigPolicies(Policies("<policy0>b</policy0><policy2>d</policy2>")),
              (Policies_t{"b"}));
    EXPECT_TRUE(ConfigUtility::ConfigPolicies(Policies("<_remove_/>")).empty());
    EXPECT_TRUE(ConfigUtility::ConfigPolicies(CMapXml()).empty());
}

TEST_F(ConfigUtilityTest, WritersBuildRootLoggingAndPolicySections) {
    CMapXml doc;
    ConfigUtility::SetupConfigRoot(doc, "");
    ConfigUtility::SetupConfigRoot(doc, "");
    EXPECT_EQ(Text(doc),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><configuration>"
              "<version>2.0</version></configuration>");

    struct Case {
        bool enabled;
        int level;
        int options;
        bool log4Net;
        const char* expected;
    };
    const Case cases[] = {
        {true, 0, 0, true, "<logging><Enable>1</Enable></logging>"},
        {false, 4, 0, true, "<logging><Enable>0</Enable><Level>OFF</Level></logging>"},
        {true, 0x1C, 0, true, "<logging><Enable>1</Enable><Level>INFO</Level></logging>"},
        {true, 0x1C, 3, false,
         "<logging><Enable>1</Enable><Level>28</Level><Options>3</Options></logging>"},
    };
    for (const auto& c : cases) {
        CMapXml logging;
        ConfigUtility::SetupConfigRoot(logging, "3.0");
        ConfigUtility::SetupConfigLogging(logging, c.enabled, c.level, c.options, c.log4Net);
        const std::string text = Text(logging);
        EXPECT_NE(text.find(std::string("<version>3.0</version>") + c.expected), std::string::npos)
            << text;
    }

    ConfigUtility::SetupConfigPolicies(doc, {"one", "two"});
    ConfigUtility::SetupConfigPolicies(doc, {"x", "y"});
    EXPECT_NE(
        Text(doc).find("<AdminTemplate><policy0>x</policy0><policy1>y</policy1></AdminTemplate>"),
        std::string::npos);
    EXPECT_EQ(ConfigUtility::ConfigPolicies(doc), (Policies_t{"x", "y"}));
    ConfigUtility::SetupConfigPolicies(doc, {});
    EXPECT_NE(Text(doc).find("<AdminTemplate><_remove_/></AdminTemplate>"), std::string::npos)
        << Text(doc);
    EXPECT_EQ(Text(doc).find("policy0"), std::string::npos);
}

// --- the secure-string certificate -----------------------------------------

// Reverses the bytes, so the stored form differs from plain Base64.
class ReversingProvider : public ywCore::ICryptoProvider {
public:
    DWORD EncryptBytes(const std::vector<unsigned char>& in,
                       std::vector<unsigned char>& out) override {
        out.assign(in.rbegin(), in.rend());
        return 0;
    }
    DWORD DecryptBytes(const std::vector<unsigned char>& in,
                       std::vector<unsigned char>& out) override {
        out.assign(in.rbegin(), in.rend());
        return 0;
    }
};

class FakeServices : public ywAsyncRpcCommon::ICertificateServices {
public:
    explicit FakeServices(std::string root) : m_root(std::move(root)) {}
    utf_string StorePath(const utf_string& store, bool readOnly, DWORD flags) override {
        lastFlags = flags;
        const std::string folder = m_root + "/" + store;
        if (!readOnly) boost::filesystem::create_directories(folder);
        return folder;
    }
    std::shared_ptr<ywCore::ICryptoProvider> MakeRsaCryptoProvider(const utf_string& file,
                                                                   const utf_string& pw) override {
        if (zvtest::ReadFile(file).compare(0, 4, "CERT") != 0 || pw != "pw") {
            throw std::runtime_error("failed to load file [" + file + "] as PEM certificate.");
        }
        return std::make_shared<ReversingProvider>();
    }
    std::atomic<DWORD> lastFlags{0};

private:
    std::string m_root;
};

class FakeCertificate : public ywAsyncRpcCommon::ISecureStringCertificate {
public:
    explicit FakeCertificate(DWORD code = 0, std::string subject = "CN=agent")
        : m_code(code), m_subject(std::move(subject)) {}
    utf_string GetSubject() const override { return m_subject; }
    DWORD exportToPEMFile(const utf_string& file, const utf_string& password) const override {
        exportedTo = file;
        zvtest::WriteFile(file, "CERT+KEY" + password);
        return m_code;
    }
    mutable std::string exportedTo;

private:
    DWORD m_code;
    std::string m_subject;
};

class SecureStringCertTest : public rpctest::RpcTest {
protected:
    void SetUp() override {
        RpcTest::SetUp();
        ywCore::SetCryptoProvider(std::make_shared<ywCore::Base64CryptoProvider>());
        ywAsyncRpcCommon::SetCertificateServices(m_services);
    }
    void TearDown() override {
        ywAsyncRpcCommon::SetCertificateServices(nullptr);
        RpcTest::TearDown();
    }
    std::string Store(const std::string& name = "") const {
        return m_folder.str("Store") + (name.empty() ? "" : "/" + name);
    }
    zvtest::TempFolder m_folder{"securestring_cert"};
    std::shared_ptr<FakeServices> m_services = std::make_shared<FakeServices>(m_folder.str());
};

TEST_F(SecureStringCertTest, PathIsSubjectPemInTheStoreFolderCreatedOnlyWhenWritable) {
    const std::string path = ConfigUtility::SecureStringCertPath("CN=agent", "Store", true);
    EXPECT_EQ(path, Store("CN=agent.pem"));
    EXPECT_EQ(m_services->lastFlags.load(), 0x20000u);
    EXPECT_FALSE(boost::filesystem::exists(Store()));
    EXPECT_EQ(ConfigUtility::SecureStringCertPath("CN=agent", "Store", false), path);
    EXPECT_TRUE(boost::filesystem::is_directory(Store()));

    ywAsyncRpcCommon::SetCertificateServices(nullptr);
    const w32_exception e =
        rpctest::Failure([] { ConfigUtility::SecureStringCertPath("CN=agent", "Store", true); });
    EXPECT_EQ(e.GetErrorCode(), 38u);
}

TEST_F(SecureStringCertTest, ServicesCanBeReplacedWhileThreadsUseThem) {
    auto other = std::make_shared<FakeServices>(m_folder.str());
    std::atomic<int> wrong{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t) {
        users.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                if (ConfigUtility::SecureStringCertPath("CN=x", "Store", true) !=
                    Store("CN=x.pem")) {
                    ++wrong;
                }
            }
        });
    }
    for (int i = 0; i < 300; ++i) {
        ywAsyncRpcCommon::SetCertificateServices(i % 2 ? m_services : other);
    }
    for (auto& user : users) user.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SecureStringCertTest, ExportReplacesTheKeyFileWholeWithOwnerOnlyMode) {
    CMapXml doc("configuration");
    FakeCertificate certificate;
    ConfigUtility::SetupSecureString(certificate, "", doc);
    EXPECT_NE(Text(doc).find("<certificate><SecureStringCertSubject>CN=agent</"
                             "SecureStringCertSubject></certificate>"),
              std::string::npos);
    EXPECT_TRUE(certificate.exportedTo.empty());

    boost::filesystem::create_directories(Store());
    zvtest::WriteFile(Store("CN=agent.pem"), "old content that is longer");
    ::chmod(Store("CN=agent.pem").c_str(), 0644);
    ConfigUtility::SetupSecureString(certificate, "Store", doc);
    EXPECT_NE(Text(doc).find("<CertStore>Store</CertStore>"), std::string::npos);
    EXPECT_NE(certificate.exportedTo, Store("CN=agent.pem"));  // written beside it first
    EXPECT_EQ(zvtest::ReadFile(Store("CN=agent.pem")), "CERT+KEY");
    struct stat info {};
    ASSERT_EQ(::stat(Store("CN=agent.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(rpctest::EntriesIn(Store()), 1u);

    // A failed export throws its code and leaves the old file and no
    // temporary file behind.
    FakeCertificate failing(5);
    const w32_exception e =
        rpctest::Failure([&] { ConfigUtility::SetupSecureString(failing, "Store", doc); });
    EXPECT_EQ(e.GetErrorCode(), 5u);
    EXPECT_STREQ(e.what(), "Failed to export sertificate with subject [CN=agent], store [Store]");
    EXPECT_EQ(zvtest::ReadFile(Store("CN=agent.pem")), "CERT+KEY");
    EXPECT_EQ(rpctest::EntriesIn(Store()), 1u);
}

TEST_F(SecureStringCertTest, ProviderIsInstalledOnlyFromALoadableFile) {
    const std::string plain = ywCore::securestring("secret").ToBase64();
    EXPECT_EQ(ConfigUtility::InitSecureString("CN=agent", "Store", "pw"), 2u);
    EXPECT_TRUE(zvtest::AnyLogContains("certificate for securestring doesn't exist ["));

    boost::filesystem::create_directories(Store());
    zvtest::WriteFile(Store("CN=agent.pem"), "garbage");
    EXPECT_EQ(ConfigUtility::SetSecureString(Store("CN=agent.pem"), "pw"), 9u);
    EXPECT_TRUE(zvtest::AnyLogContains("exception : "));
    EXPECT_EQ(ywCore::securestring("secret").ToBase64(), plain);

    zvtest::WriteFile(Store("CN=agent.pem"), "CERT+KEY");
    EXPECT_EQ(ConfigUtility::SetSecureString(Store("CN=agent.pem"), "wrong"), 9u);
    EXPECT_EQ(ConfigUtility::InitSecureString("CN=agent", "Store", "pw"), 0u);
    const std::string stored = ywCore::securestring("secret").ToBase64();
    EXPECT_NE(stored, plain);
    EXPECT_EQ(std::string(ywCore::securestring::FromBase64(stored).c_str()), "secret");

    EXPECT_EQ(ConfigUtility::ResetSecureString("CN=agent", "Store"), 0u);
    EXPECT_FALSE(boost::filesystem::exists(Store("CN=agent.pem")));
    EXPECT_EQ(ConfigUtility::ResetSecureString("CN=agent", "Store"), 0u);
    EXPECT_TRUE(zvtest::AnyLogContains("delete status [0x0]"));
}

// Every path below the folder with a file's content, sorted.
std::vector<std::string> Snapshot(const std::string& folder) {
    std::vector<std::string> entries;
    for (boost::filesystem::recursive_directory_iterator it(folder), end; it != end; ++it) {
        const std::string path = it->path().string();
        entries.push_back(boost::filesystem::is_regular_file(it->path())
                              ? path + "=" + zvtest::ReadFile(path)
                              : path);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST_F(SecureStringCertTest, ASubjectThatIsNoSingleFileNameIsRefusedBeforeTheStoreIsTouched) {
    // Files where a subject that climbs out of the store would reach.
    zvtest::WriteFile(m_folder.str("x.pem"), "not the store's");
    zvtest::WriteFile(m_folder.str("abs.pem"), "not the store's either");
    const std::vector<std::string> before = Snapshot(m_folder.str());

    const std::string subjects[] = {"../x", m_folder.str("abs"), "a/b",    "..", ".",
                                    "",     "CN=a\x01b",         "CN=a\nb"};
    for (const std::string& subject : subjects) {
        CMapXml doc("configuration");
        FakeCertificate certificate(0, subject);
        EXPECT_EQ(rpctest::Failure([&] {
                      ConfigUtility::SetupSecureString(certificate, "Store", doc);
                  }).GetErrorCode(),
                  22u)
            << subject;
        EXPECT_TRUE(certificate.exportedTo.empty()) << subject;
        EXPECT_EQ(rpctest::Failure([&] {
                      ConfigUtility::ResetSecureString(subject, "Store");
                  }).GetErrorCode(),
                  22u)
            << subject;
        EXPECT_EQ(rpctest::Failure([&] {
                      ConfigUtility::InitSecureString(subject, "Store", "pw");
                  }).GetErrorCode(),
                  22u)
            << subject;
        for (const bool readonly : {true, false}) {
            EXPECT_EQ(rpctest::Failure([&] {
                          ConfigUtility::SecureStringCertPath(subject, "Store", readonly);
                      }).GetErrorCode(),
                      22u)
                << subject;
        }
    }
    // Not even the store's folder was made.
    EXPECT_EQ(Snapshot(m_folder.str()), before);
}

}  // namespace
