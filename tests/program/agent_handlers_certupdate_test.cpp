// "AgentCertificateUpdate" from the loopback hub, the package (made by
// python3's zipfile) attached to the message: the update is kept in the
// pending store under the server's own device ID whatever the message says
// of its source, each failure is answered with its code, nothing lands
// outside the scratch folder and no scratch folder stays behind.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "agent_hub_support.h"
#include "python_zip.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;
namespace fs = boost::filesystem;

constexpr char kServer[] = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr char kOtherUuid[] = "9b2e6f1a-5c3d-4e7f-8a9b-0c1d2e3f4a5b";

std::string CaDer() {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(HubCertificates::Ca(), &bytes);
    std::string der(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

// The names in the program's folder, sorted.
std::vector<std::string> ProgramFolder(const AgentFolder& folder) {
    auto names = FilesIn(fs::path(folder.Program()).parent_path().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AgentCertificateUpdate, KeepsThePackageUnderTheServersIdAndAnswersEachFailure) {
    Certificates certificates;
    HubProcess hub(HubOptions(certificates, CaIdentity(certificates), kServer));
    ASSERT_NE(0, hub.Port());
    AgentFolder folder("");
    Configure(folder, {{hub.Port(), kServer}}, true);
    const std::string programDir = fs::path(folder.Program()).parent_path().string();
    // What a name that climbs out of the scratch folder would reach.
    zvtest::WriteFile(programDir + "/x", "not a certificate");

    zvtest::TempFolder packages("zv-e2e-packages");
    const std::string good = packages.str("good.zip");
    zvtest::WritePythonZip(good, {{"ca.der", CaDer()},
                                  {"certs/agent.p12", "agent certificate"},
                                  {"readme.txt", "three entries"}});
    // No file to unpack: no entry at all, or folders alone.
    const std::string empty = packages.str("empty.zip");
    zvtest::WritePythonZip(empty, {});
    const std::string folders = packages.str("folders.zip");
    zvtest::WritePythonZip(folders, {{"d/", ""}, {"d/e/", ""}});
    const std::string notZip = packages.str("plain.zip");
    zvtest::WriteFile(notZip, "this is no archive");
    const std::string evil = packages.str("evil.zip");
    zvtest::WritePythonZip(evil, {{"ca.der", CaDer()}, {"../evil", "outside"}});

    AgentRun run(folder, AgentArguments());
    std::size_t at = 0;
    ASSERT_FALSE(hub.WaitForLine(std::string(" ") + kAgentId + ".YWA ", 30s, &at).empty())
        << folder.Log();
    // The agent notes its registration beside its program once the answer
    // is in, which may come after the hub's line: that note is not the
    // update's doing.
    const auto withoutNote = [](std::vector<std::string> names) {
        names.erase(std::remove(names.begin(), names.end(), "zviagent.registered"), names.end());
        return names;
    };
    const std::vector<std::string> before = withoutNote(ProgramFolder(folder));

    const std::string names =
        R"("ca_filename":"ca.der","provision_cert_filename":"certs/agent.p12")";
    const struct {
        const char* what;
        std::string data;
        std::string package;  // empty: no attachment
        std::string source;   // the "SourceEndpointId" the message claims; empty: none
        int code;             // 0: stored
        std::string text;     // a part of "errorMessage"
    } cases[] = {
        {"a claimed source that climbs", "{" + names + "}", good, "../../x", 0, ""},
        {"another server's ID claimed", "{" + names + "}", good, kOtherUuid, 0, ""},
        {"no package", "{" + names + "}", "", "", 22, "Certificate was not found."},
        {"not an archive", "{" + names + "}", notZip, "", 22, "unzip.Open() failed, rc [4d]"},
        {"an archive without entries", "{" + names + "}", empty, "", 22,
         "Unzip failed, possible the package was empty"},
        {"an archive of folders alone", "{" + names + "}", folders, "", 22,
         "Unzip failed, possible the package was empty"},
        {"the CA not named", R"({"provision_cert_filename":"certs/agent.p12"})", good, "", 2,
         "] was not found in the package."},
        {"neither file there",
         R"({"ca_filename":"no-ca.der","provision_cert_filename":"no-agent.p12"})", good, "", 2,
         "no-ca.der] was not found in the package."},
        {"a name that climbs to a file",
         R"({"ca_filename":"ca.der","provision_cert_filename":"../x"})", good, "", 2,
         "/../x] was not found in the package."},
        {"an entry that climbs", "{" + names + "}", evil, "", 22,
         "Unzip failed, possible the package was empty"},
    };
    const fs::path kept = fs::path(programDir) / "cert_update" / kServer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string extra;
        if (!c.package.empty()) extra += "Attachment=" + HexPayload(c.package);
        if (!c.source.empty()) extra += " SourceEndpointId=" + HexPayload(c.source);
        fs::remove_all(kept.parent_path());
        const zv::rjson response = AskAgent(hub, "AgentCertificateUpdate", c.data, at, extra);
        ASSERT_TRUE(response.has("ResponseStatus")) << TaskLines(hub);
        const std::string data = response.at("MessageData").to_string();
        if (c.code == 0) {
            EXPECT_EQ("ValidResponse", response.at("ResponseStatus").to_string());
            EXPECT_EQ(R"({"file_count":"3"})", data);
            EXPECT_EQ(CaDer(), zvtest::ReadFile((kept / "ca.der").string()));
            EXPECT_EQ("agent certificate", zvtest::ReadFile((kept / "agent.p12").string()));
            EXPECT_TRUE(fs::exists(kept / "ca_update_manifest.xml"));
            EXPECT_EQ(std::vector<std::string>{kServer}, FilesIn(kept.parent_path().string()));
        } else {
            EXPECT_EQ("ErrorProcessingRequest", response.at("ResponseStatus").to_string());
            const zv::rjson error = zv::rjson::parse(data);
            EXPECT_EQ(c.code, error.at("errorCode").to_int32()) << data;
            const std::string text = error.at("errorMessage").to_string();
            EXPECT_NE(std::string::npos, text.find(c.text)) << text;
            if (c.code == 2) {
                // The scratch folder the names were joined to.
                EXPECT_NE(std::string::npos, text.find("File [" + programDir + "/")) << text;
                EXPECT_EQ(std::string::npos, text.find("no-agent.p12")) << text;
            }
            EXPECT_FALSE(fs::exists(kept.parent_path()));
        }
        EXPECT_FALSE(fs::exists(fs::path(programDir) / "evil"));
        EXPECT_FALSE(fs::exists(fs::path(programDir).parent_path() / "evil"));
        // No scratch folder stays, whatever the outcome.
        auto now = withoutNote(ProgramFolder(folder));
        now.erase(std::remove(now.begin(), now.end(), "cert_update"), now.end());
        EXPECT_EQ(before, now);
    }
    StopAgent(run);
}

}  // namespace
