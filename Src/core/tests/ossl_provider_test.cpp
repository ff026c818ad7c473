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

const char* const kSite = "void zv::crypt::ossl::ProviderImpl::initialize() - ";

// A fresh folder with an empty modules folder and an empty configuration file.
class OsslProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        boost::filesystem::create_directory(m_modules);
        std::ofstream(m_cnf).flush();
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

TEST_F(OsslProviderTest, FipsWithoutAModuleFailsToLoadTheFipsProvider) {
    capture_test::StartFacadeCapture(200);
    Provider provider;
    provider.modules_path = m_modules;
    provider.cnf_path = m_cnf;
    try {
        provider.initialize();
        FAIL() << "no exception";
    } catch (const std::string& e) {
        EXPECT_EQ(e, "");
    }
    const std::string about = LineWith("About to initialize openssl; path to modules=[");
    EXPECT_EQ(about, kSite + std::string("About to initialize openssl; path to modules=[") +
                         m_modules + "], path to cnf file=[" + m_cnf + "]");
    auto failed = zvtest::LinesContaining(kSite + std::string("Failed to load fips provider; "),
                                          zvtest::Part::Full);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 50u);
    // OpenSSL's own text follows, and the queue has been emptied.
    EXPECT_GT(failed[0].full.size(), std::string(kSite).size() + 30);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_FALSE(provider.is_fips_enabled());
    EXPECT_EQ(provider.get_libctx(), nullptr);

    // Not initialised: the next call runs the whole set-up again.
    zvtest::ClearLog();
    EXPECT_THROW(provider.initialize(), std::string);
    LineWith("Failed to load fips provider; ");
}

TEST_F(OsslProviderTest, FipsWithoutALoadableConfigurationFails) {
    capture_test::StartFacadeCapture(200);
    Provider provider;
    provider.modules_path = m_modules;
    provider.cnf_path = m_dir + "/absent.cnf";
    EXPECT_THROW(provider.initialize(), std::string);
    auto failed = zvtest::LinesContaining(kSite + std::string("OSSL_LIB_CTX_load_config failed; "),
                                          zvtest::Part::Full);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 50u);
    EXPECT_TRUE(zvtest::LinesContaining("fips provider", zvtest::Part::Full).empty());
    EXPECT_FALSE(provider.is_fips_enabled());
}

TEST_F(OsslProviderTest, QuietFacadeLeavesTheErrorQueueAlone) {
    capture_test::StartFacadeCapture(49);
    Provider provider;
    provider.modules_path = m_modules;
    provider.cnf_path = m_cnf;
    EXPECT_THROW(provider.initialize(), std::string);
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
    EXPECT_THROW(provider.initialize(), std::string);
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
