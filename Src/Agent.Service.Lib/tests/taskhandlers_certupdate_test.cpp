// "AgentCertificateUpdate" where the agent program cannot show it: the
// request's own errors, the senders that have no server device ID, a store
// that is not there, and the scratch folder itself. Packages are made by
// python3's zipfile; the store and the scratch folders live in the test's
// folder.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "Agent.Service.Lib/handlers/CertificateUpdateTaskHandler.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "core/errors/exceptions.h"
#include "core/text/rjson.h"
#include "install_signer.h"
#include "log_capture.h"
#include "python_zip.h"
#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;
using ywAsyncRpcCommon::AgentMessage_t;
using Kind = ywAsyncRpcCommon::MessageOrigin_t::Kind;

constexpr const char* kServer = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// A CA certificate as DER bytes.
std::string CaDer(const zvtest::TempFolder& folder) {
    installtest::Signer().WriteCertificate(folder.str("ca.pem"));
    std::unique_ptr<FILE, installtest::FileClose> file(
        std::fopen(folder.str("ca.pem").c_str(), "r"));
    std::unique_ptr<X509, installtest::X509Free> certificate(
        PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate.get(), &bytes);
    std::string der(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

// The handler over a store and scratch folders in the test's folder.
class Handler : public CertificateUpdateTaskHandler {
public:
    Handler(PendingCAUpdate_ptr_t store, fs::path scratch)
        : m_store(std::move(store)), m_scratch(std::move(scratch)) {}
    PendingCAUpdate_ptr_t GetPendingCAUpdate() override { return m_store; }
    fs::path GetScratchRoot() override { return m_scratch; }

private:
    PendingCAUpdate_ptr_t m_store;
    fs::path m_scratch;
};

class CertificateUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        zvtest::StartLogCapture();
        fs::create_directories(Scratch());
        fs::create_directories(StoreRoot());
        zvtest::WritePythonZip(
            folder.str("package.zip"),
            {{"ca.der", CaDer(folder)}, {"sub/agent.p12", "p12"}, {"readme.txt", "x"}});
    }
    fs::path Scratch() const { return folder.path() / "program"; }
    fs::path StoreRoot() const { return folder.path() / "store"; }

    AgentMessage_t Request(const std::string& data, Kind kind) const {
        AgentMessage_t request;
        request.SetMessageId("7d444840-9dc0-11d1-b245-5ffdce74fad2");
        request.SetMessageType("AgentCertificateUpdate");
        request.SetSourceEndpointId(kServer);
        request.SetTargetEndpointId("agent");
        request.SetSenderId("ZUR");
        request.SetRecipientId("AgentService");
        request.SetMessageData(data);
        ywAsyncRpcCommon::MessageOrigin_t origin;
        origin.kind = kind;
        if (kind == Kind::Server) origin.senderDeviceId = std::string(kServer) + ".ZUR";
        if (kind == Kind::Plugin) {
            origin.senderDeviceId = "plugin.YWWP";
            origin.pluginId = "Probe";
        }
        request.SetOrigin(origin);
        // As the agent receives attachments: saved in files.
        request.GetFiles().push_back(std::make_shared<ywAsyncRpcCommon::CFileData>(
            folder.str("package.zip"), ywAsyncRpcCommon::CFileData::OpenExisting, 0, 0));
        return request;
    }

    zvtest::TempFolder folder;
};

TEST_F(CertificateUpdateTest, FailuresAreAnsweredWithTheirCodesAndStoreNothing) {
    const std::string names = R"("ca_filename":"ca.der","provision_cert_filename":"sub/agent.p12")";
    const struct {
        const char* what;
        std::string data;
        Kind origin;
        bool store;
        int code;
        std::string text;  // a part of "errorMessage"
    } cases[] = {
        {"empty data", "", Kind::Server, true, 9, "The document is empty."},
        {"an array", "[]", Kind::Server, true, 9, "Not an object"},
        {"a number as a name", R"({"ca_filename":5})", Kind::Server, true, 9,
         "JSON value is not a string.  Cannot convert it to a string."},
        {"an absolute name", "{\"ca_filename\":\"" + folder.str("package.zip") + "\"}",
         Kind::Server, true, 2, "] was not found in the package."},
        {"a name that climbs and comes back", R"({"ca_filename":"sub/../ca.der"})", Kind::Server,
         true, 2, "sub/../ca.der] was not found in the package."},
        // The text ends at the zero character.
        {"a name with a zero character", R"({"ca_filename":"ca.der\u0000x"})", Kind::Server, true,
         2, "/ca.der"},
        {"the agent itself", "{" + names + "}", Kind::Agent, true, 22, "invalid CA device ID []"},
        {"a plug-in", "{" + names + "}", Kind::Plugin, true, 22, "invalid CA device ID []"},
        {"no store", "{" + names + "}", Kind::Server, false, 22,
         "Certificate Update infrastructure was not loaded."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Handler handler(c.store ? std::make_shared<PendingCAUpdate>(StoreRoot().string()) : nullptr,
                        Scratch());
        AgentMessage_t response;
        ASSERT_TRUE(handler.GetResponseMessage(Request(c.data, c.origin), response, nullptr));
        EXPECT_EQ(response.GetResponseStatus(), "ErrorProcessingRequest");
        EXPECT_EQ(response.GetResponseTo(), "7d444840-9dc0-11d1-b245-5ffdce74fad2");
        const zv::rjson data = zv::rjson::parse(response.GetMessageData());
        EXPECT_EQ(data.at("errorCode").to_int32(), c.code) << response.GetMessageData();
        EXPECT_NE(data.at("errorMessage").to_string().find(c.text), std::string::npos)
            << response.GetMessageData();
        EXPECT_FALSE(fs::exists(StoreRoot() / "cert_update"));
        EXPECT_TRUE(fs::is_empty(Scratch()));
    }
}

TEST_F(CertificateUpdateTest, TheUpdateIsKeptUnderTheServerSessionsDeviceId) {
    Handler handler(std::make_shared<PendingCAUpdate>(StoreRoot().string()), Scratch());
    AgentMessage_t request = Request(
        R"({"ca_filename":"ca.der","provision_cert_filename":"sub/agent.p12"})", Kind::Server);
    request.SetSourceEndpointId("../../x");
    AgentMessage_t response;
    ASSERT_TRUE(handler.GetResponseMessage(request, response, nullptr));
    EXPECT_EQ(response.GetResponseStatus(), "ValidResponse");
    EXPECT_EQ(response.GetMessageData(), R"({"file_count":"3"})");
    const fs::path kept = StoreRoot() / "cert_update" / kServer;
    EXPECT_EQ(zvtest::ReadFile((kept / "agent.p12").string()), "p12");
    EXPECT_TRUE(fs::exists(kept / "ca.der"));
    EXPECT_TRUE(fs::is_empty(Scratch()));
}

TEST(CertificateScratchFolderTest, IsPrivateWhateverTheUmaskAndGoesWithoutFollowingLinks) {
    zvtest::TempFolder folder;
    const fs::path outside = folder.path() / "outside";
    fs::create_directories(outside);
    zvtest::WriteFile((outside / "keep.txt").string(), "keep");
    const mode_t old = ::umask(0);
    {
        const CertificateScratchFolder scratch(folder.path() / "scratch");
        ::umask(old);
        struct stat info {};
        ASSERT_EQ(::stat(scratch.Path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        fs::create_directory_symlink(outside, scratch.Path() / "link");
        fs::create_symlink(outside / "keep.txt", scratch.Path() / "file-link");
    }
    EXPECT_FALSE(fs::exists(folder.path() / "scratch"));
    EXPECT_EQ(zvtest::ReadFile((outside / "keep.txt").string()), "keep");

    // A folder that cannot be made is an error.
    EXPECT_THROW(CertificateScratchFolder(folder.path() / "missing" / "scratch"), w32_exception);
}

}  // namespace
