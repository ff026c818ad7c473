// The configuration template file of the handlers that change a
// configuration: it may hold plug-in secrets in clear text, so it is made
// owner-only whatever the umask, holds exactly the document's XML, and goes
// with its object; a document the XML cannot carry leaves no file at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <set>
#include <sstream>
#include <string>

#include "Agent.Service.Lib/handlers/ConfigTemplateFile.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "temp_folder.h"

namespace {

// The entries of the temporary folder whose paths begin with the prefix:
// other tests running at the same time make and remove files there too.
std::set<std::string> TempFiles(const std::string& prefix) {
    std::set<std::string> names;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(zv::directories::GetTempDirectory(), ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->path().string().rfind(prefix, 0) == 0) names.insert(it->path().string());
    }
    return names;
}

ywAsyncRpcCommon::CMapXml Template(const std::string& value) {
    ywAsyncRpcCommon::CMapXml document("configuration");
    ywAsyncRpcCommon::ConfigUtility::SetupConfigRoot(document, "");
    document.SetValue("PluginDataSec", "DbKey", value);
    return document;
}

class ConfigTemplateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        boost::filesystem::create_directories(zv::directories::GetTempDirectory());
        // With no umask a file gets exactly the mode it is created with.
        m_umask = ::umask(0);
    }
    void TearDown() override { ::umask(m_umask); }

private:
    mode_t m_umask = 022;
};

TEST_F(ConfigTemplateFileTest, IsOwnerOnlyHoldsTheDocumentAndGoesWithItsObject) {
    const auto document = Template("s3cret");
    std::ostringstream expected;
    document.Write(expected);
    std::string path;
    {
        ConfigTemplateFile file;
        file.Write(document);
        path = file.GetFileName();
        struct stat info {};
        ASSERT_EQ(0, ::lstat(path.c_str(), &info)) << path;
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(0600u, info.st_mode & 07777);
        EXPECT_EQ(expected.str(), zvtest::ReadFile(path));
        EXPECT_EQ(0u, path.rfind(zv::directories::GetTempDirectory() + "/", 0)) << path;
    }
    EXPECT_FALSE(boost::filesystem::exists(path)) << path;
}

TEST_F(ConfigTemplateFileTest, ADocumentTheXmlCannotCarryIsRefusedBeforeAnyFileIsMade) {
    ConfigTemplateFile file;
    // The file and its temporary are named after the name it was given.
    const std::string prefix = file.GetFileName();
    const auto before = TempFiles(prefix);
    try {
        file.Write(Template(std::string("a\0b", 3)));
        ADD_FAILURE() << "no refusal";
    } catch (const w32_exception& e) {
        EXPECT_EQ(22u, e.GetErrorCode()) << e.what();
    }
    EXPECT_EQ(before, TempFiles(prefix));
}

}  // namespace
