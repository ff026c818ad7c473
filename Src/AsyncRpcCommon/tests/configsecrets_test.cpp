// The censored form of a configuration document: which values are secret,
// at which depth, and what stays readable.
#include "AsyncRpcCommon/config/ConfigSecrets.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ConfigSecrets, SecretValuesReadCensoredAndTheRestStays) {
    ywCore::XmlTree_t tree = ywCore::xml::Parse(
        "<configuration>"
        "<certificate><sharedsecret>s1</sharedsecret><CertStore>cert</CertStore></certificate>"
        "<HTTPPROXY><Password>p1</Password><username>u</username>"
        "<uri>http://bob:hunter2@proxy:3128</uri></HTTPPROXY>"
        "<PluginDataSec><JobEngine>j1</JobEngine><p><deep>d1</deep></p></PluginDataSec>"
        "<other><apiKey protection=\"Protect\">k1</apiKey><plain>v</plain>"
        "<pwd><inner>i1</inner></pwd><keyboard>layout</keyboard></other>"
        "</configuration>");
    ywAsyncRpcCommon::CensorConfigSecrets(tree);
    const struct {
        const char* path;
        const char* value;
    } expected[] = {
        {"configuration.certificate.SharedSecret", "*censored*"},
        {"configuration.certificate.CertStore", "cert"},
        {"configuration.httpproxy.password", "*censored*"},
        {"configuration.httpproxy.username", "u"},
        // A password written into an address is hidden; the rest stays.
        {"configuration.httpproxy.uri", "http://bob:*censored*@proxy:3128"},
        {"configuration.PluginDataSec.JobEngine", "*censored*"},
        {"configuration.PluginDataSec.p.deep", "*censored*"},
        // Attributes do not make a section of a value.
        {"configuration.other.apiKey", "*censored*"},
        {"configuration.other.apiKey.<xmlattr>.protection", "Protect"},
        {"configuration.other.plain", "v"},
        {"configuration.other.pwd.inner", "*censored*"},
        {"configuration.other.keyboard", "layout"},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(tree.get<std::string>(ywCore::xml::Path(e.path)), e.value) << e.path;
    }
}

TEST(ConfigSecrets, SecretNodesAreTheSectionsKeysWithoutRegardToCase) {
    const struct {
        const char* section;
        const char* node;
        bool secret;
    } cases[] = {
        {"certificate", "SharedSecret", true}, {"CERTIFICATE", "sharedsecret", true},
        {"httpproxy", "password", true},       {"HttpProxy", "PASSWORD", true},
        {"PluginDataSec", "anything", true},   {"pluginDATAsec", "x", true},
        {"certificate", "password", false},    {"httpproxy", "SharedSecret", false},
        {"PluginData", "anything", false},     {"", "SharedSecret", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ywAsyncRpcCommon::IsSecretConfigNode(c.section, c.node), c.secret)
            << c.section << "." << c.node;
    }
}

}  // namespace
