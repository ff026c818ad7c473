#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/host/directories.h"
#include "core/security/ossl.h"
#include "log_capture.h"
#include "logfacade_capture.h"
#include "temp_folder.h"

namespace {

using zv::crypt::ossl::Provider;
using zv::crypt::ossl::ProviderError;

const char* const kSite = "void zv::crypt::ossl::ProviderImpl::initialize() - ";

// A fresh folder with an empty modules folder, an empty FIPS configuration
// file and the program's settings file.
class OsslProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        boost::filesystem::create_directory(m_modules);
        std::ofstream(m_cnf).flush();
        std::ofstream(m_settings) << "<configuration/>\n";
    }

    // The text of the one captured line that holds the message.
    std::string LineWith(const std::string& message) {
        auto lines = zvtest::LinesContaining(kSite + message, zvtest::Part::Full);
        EXPECT_EQ(lines.size(), 1u) << message;
        return lines.empty() ? std::string() : lines[0].full;
    }

    zvtest::TempFolder m_folder{"ossl_test"};
    const std::string m_dir = m_folder.str();
    const std::string m_modules = m_dir + "/modules";
    const std::string m_cnf = m_dir + "/fips.cnf";
    const std::string m_settings = m_dir + "/agent.cfg";
};

TEST_F(OsslProviderTest, PlainModeDropsTheFipsRequirementQuietly) {
    capture_test::StartFacadeCapture(200);
    EVP_default_properties_enable_fips(nullptr, 1);
    Provider provider;
    provider.fips = false;
    provider.initialize();
    provider.initialize();
    EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 0);
    EXPECT_FALSE(provider.is_fips_enabled());
    EXPECT_EQ(provider.get_libctx(), nullptr);
    EXPECT_TRUE(zvtest::CapturedLog().empty());
}

// A machine without a FIPS provider: one line says so and names the setting
// that avoids it; OpenSSL's report of the step follows at info.
TEST_F(OsslProviderTest, FipsWithoutAModuleSaysNoProviderIsInstalled) {
    capture_test::StartFacadeCapture(200);
    Provider provider;
    provider.modules_path = m_modules;
    provider.cnf_path = m_cnf;
    provider.settings_file = m_settings;
    const std::string expected = "FIPS mode is on but no FIPS provider is installed ([" +
                                 m_modules + "/fips.so]); set FipsMode false in [" + m_settings +
                                 "] or install a FIPS provider";
    try {
        provider.initialize();
        FAIL() << "no exception";
    } catch (const ProviderError& e) {
        EXPECT_EQ(e.what(), expected);
    }
    const std::string about = LineWith("About to initialize openssl; path to modules=[");
    EXPECT_EQ(about, kSite + std::string("About to initialize openssl; path to modules=[") +
                         m_modules + "], path to cnf file=[" + m_cnf + "]");
    auto line = zvtest::LinesContaining(kSite + expected, zvtest::Part::Full);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].level, 50u);
    auto failed = zvtest::LinesContaining(kSite + std::string("Failed to load fips provider; "),
                                          zvtest::Part::Full);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 150u);
    // OpenSSL's own text follows, and the queue has been emptied.
    EXPECT_GT(failed[0].full.size(), std::string(kSite).size() + 30);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_FALSE(provider.is_fips_enabled());
    EXPECT_EQ(provider.get_libctx(), nullptr);

    // Not initialised: the next call runs the whole set-up again.
    zvtest::ClearLog();
    EXPECT_THROW(provider.initialize(), ProviderError);
    LineWith("Failed to load fips provider; ");
}

TEST_F(OsslProviderTest, FipsWithoutItsConfigurationFileSaysNoProviderIsInstalled) {
    capture_test::StartFacadeCapture(200);
    Provider provider;
    provider.modules_path = m_modules;
    provider.cnf_path = m_dir + "/absent.cnf";
    provider.settings_file = m_settings;
    try {
        provider.initialize();
        FAIL() << "no exception";
    } catch (const ProviderError& e) {
        EXPECT_EQ(std::string(e.what()), "FIPS mode is on but no FIPS provider is installed ([" +
                                             m_dir + "/absent.cnf]); set FipsMode false in [" +
                                             m_settings + "] or install a FIPS provider");
    }
    auto failed = zvtest::LinesContaining(kSite + std::string("OSSL_LIB_CTX_load_config failed; "),
                                          zvtest::Part::Full);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 150u);
    EXPECT_TRUE(zvtest::LinesContaining("fips provider;", zvtest::Part::Full).empty());
    EXPECT_FALSE(provider.is_fips_enabled());
    // A settings file that is missing or empty is why FIPS mode is on: said
    // first, with what to write.
    for (const bool missing : {true, false}) {
        if (missing) {
            boost::filesystem::remove(m_settings);
        } else {
            std::ofstream(m_settings).flush();
        }
        try {
            provider.initialize();
            FAIL() << "no exception";
        } catch (const ProviderError& e) {
            EXPECT_EQ(
                std::string(e.what()),
                "the configuration [" + m_settings + "] " +
                    (missing ? "does not exist" : "is empty") +
                    ", so FIPS mode is on (its default) but no FIPS provider is installed ([" +
                    m_dir +
                    "/absent.cnf]); write it with FipsMode false or install a FIPS provider");
        }
    }
}

// A provider that is there but cannot be used is not reported as missing.
TEST_F(OsslProviderTest, ABrokenFipsConfigurationNamesTheFailedStep) {
    capture_test::StartFacadeCapture(200);
    std::ofstream(m_cnf) << "[unclosed\n";
    Provider provider;
    provider.modules_path = m_modules;
    provider.cnf_path = m_cnf;
    provider.settings_file = m_settings;
    try {
        provider.initialize();
        FAIL() << "no exception";
    } catch (const ProviderError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "FIPS mode is on but the FIPS provider could not be set up "
                  "(OSSL_LIB_CTX_load_config failed); set FipsMode false in [" +
                      m_settings + "] or check the FIPS provider");
    }
    auto failed = zvtest::LinesContaining(kSite + std::string("OSSL_LIB_CTX_load_config failed; "),
                                          zvtest::Part::Full);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 50u);
}

TEST_F(OsslProviderTest, QuietFacadeLeavesTheErrorQueueAlone) {
    capture_test::StartFacadeCapture(49);
    Provider provider;
    provider.modules_path = m_modules;
    provider.cnf_path = m_cnf;
    EXPECT_THROW(provider.initialize(), ProviderError);
    EXPECT_TRUE(zvtest::CapturedLog().empty());
    EXPECT_NE(ERR_peek_error(), 0u);
}

TEST_F(OsslProviderTest, EmptyPathsMeanTheProgramDirectory) {
    Provider provider;
    const std::string dir = zv::directories::GetProgramDirectory();
    EXPECT_EQ(provider.get_modules_path(), dir);
    EXPECT_EQ(provider.get_cnf_path(), dir + "/fips.cnf");
    provider.modules_path = m_modules;
    provider.cnf_path = m_cnf;
    EXPECT_EQ(provider.get_modules_path(), m_modules);
    EXPECT_EQ(provider.get_cnf_path(), m_cnf);

    capture_test::StartFacadeCapture(200);
    provider.modules_path.clear();
    provider.cnf_path.clear();
    EXPECT_THROW(provider.initialize(), ProviderError);
    LineWith("About to initialize openssl; path to modules=[" + dir + "], path to cnf file=[" +
             dir + "/fips.cnf]");
}

// The FIPS module, when this machine has one.
std::string FipsModule() {
    const char* dir = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
    if (!dir) return std::string();
    const std::string path = std::string(dir) + "/fips.so";
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

TEST_F(OsslProviderTest, FipsModeActivatesAndStays) {
    const std::string module = FipsModule();
    if (module.empty()) GTEST_SKIP() << "no FIPS provider module on this machine";

    // The module's own configuration, then a file that includes it.
    const std::string module_cnf = m_dir + "/fipsmodule.cnf";
    const std::string command =
        "openssl fipsinstall -out '" + module_cnf + "' -module '" + module + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "fipsinstall failed";
    std::ofstream(m_cnf) << ".include " << module_cnf << "\n";

    capture_test::StartFacadeCapture(200);
    Provider provider;
    provider.modules_path = boost::filesystem::path(module).parent_path().string();
    provider.cnf_path = m_cnf;
    provider.initialize();
    EXPECT_TRUE(provider.is_fips_enabled());
    EXPECT_NE(provider.get_libctx(), nullptr);
    LineWith("OpenSSL FIPS mode activated.");

    provider.initialize();
    LineWith("Repeated initialization; no change.");
    provider.fips = false;
    provider.initialize();
    LineWith("Reinitialization to non-FIPS mode not supported. FIPS setting retained.");
    EXPECT_TRUE(provider.is_fips_enabled());
}

}  // namespace
