// The proxy-settings dialog over injected console input: which entries each
// access type shows, how the URI is split into host and port, and what
// GetProxySetttings returns after a save or a cancel.
#include "Agent.Service/ProxySettingsDialog.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "log_capture.h"

namespace {

using ywAsyncRpcCommon::ProxyInfo_t;

ProxyInfo_t Proxy(int mode, const std::string& uri, const char* account = nullptr,
                  const char* password = "") {
    ProxyInfo_t proxy;
    proxy.SetMode(mode);
    proxy.setUri(uri);
    if (account) proxy.SetCredential(std::make_shared<ywCore::credential>(account, password));
    return proxy;
}

struct Shown {
    ProxyInfo_t result;
    std::string out;
};

Shown Show(const ProxyInfo_t& given, const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    ProxySettingsDialogImpl dialog(in, out);
    Shown run{dialog.GetProxySetttings(given, nullptr), ""};
    run.out = out.str();
    return run;
}

TEST(ProxySettingsDialogTest, UserProvidedProxyShowsAllEntriesWithTheSplitUri) {
    const Shown run = Show(Proxy(3, "https://proxy.example:8080", "u", "pw"), "0\n");
    EXPECT_EQ(run.out,
              "\n   0. Cancel and Abandon New Proxy Settings\n"
              "   1. Access Type (0 - disabled, 1 - user_provided)  [3]\n"
              "   2. IP Address/Hostname    [proxy.example]\n"
              "   3. Port                   [8080]\n"
              "   4. Username               [u]\n"
              "   5. Password               [**]\n"
              "   6. Save New Proxy Settings and Return to Main Menu\n"
              "\nChoose an option>");
}

TEST(ProxySettingsDialogTest, AccessTypeDecidesTheEntriesShown) {
    const struct {
        const char* name;
        int mode;
        const char* uri;
        const char* input;
        const char* shown;   // the menu lines after the access type
        const char* hidden;  // a text the menu must not print, or null
    } cases[] = {
        {"disabled hides host and port", 2, "https://h:1", "0\n",
         "[2]\n   2. Username               []\n   3. Password               []\n"
         "   4. Save New",
         "Hostname"},
        {"default counts as disabled", 0, "https://h:1", "0\n",
         "[0]\n   2. Username               []\n   3. Password               []\n"
         "   4. Save New",
         "Hostname"},
        {"auto discovery counts as user-provided", 1, "https://h:1", "0\n",
         "[1]\n   2. IP Address/Hostname    [h]\n   3. Port                   [1]\n", nullptr},
        {"choosing 1 shows all five at once", 2, "", "1\n1\n0\n",
         "[1]\n   2. IP Address/Hostname    []\n   3. Port                   []\n"
         "   4. Username               []\n   5. Password               []\n"
         "   6. Save New",
         nullptr},
        {"a scheme other than https leaves host and port empty", 3, "http://h:8080", "0\n",
         "[3]\n   2. IP Address/Hostname    []\n   3. Port                   []\n", nullptr},
        {"a URI without port leaves host and port empty", 3, "https://h", "0\n",
         "[3]\n   2. IP Address/Hostname    []\n   3. Port                   []\n", nullptr},
        {"the host group is greedy", 3, "https://[::1]:3128", "0\n",
         "[3]\n   2. IP Address/Hostname    [[::1]]\n   3. Port                   [3128]\n",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Shown run = Show(Proxy(c.mode, c.uri), c.input);
        EXPECT_NE(run.out.rfind(c.shown), std::string::npos) << run.out;
        if (c.hidden) {
            EXPECT_EQ(run.out.find(c.hidden), std::string::npos) << run.out;
        }
    }
}

TEST(ProxySettingsDialogTest, SavedEntriesMakeTheResult) {
    const struct {
        const char* name;
        std::string input;
        int mode;
        std::string uri;
        const char* domain;  // null: no credential
        const char* user;
        const char* password;
    } cases[] = {
        {"user-provided", "1\n1\n2\nh\n3\n8080\n4\nu\n5\npw\n6\n", 3, "https://h:8080", "", "u",
         "pw"},
        {"user-provided without user", "1\n1\n2\nh\n3\n8080\n6\n", 3, "https://h:8080", nullptr,
         nullptr, nullptr},
        {"disabled drops what was filled", "1\n1\n2\nh\n3\n8080\n4\nu\n1\n0\n4\n", 2, "", nullptr,
         nullptr, nullptr},
        {"access type 3 is user-provided", "1\n3\n2\nh\n3\n1\n6\n", 3, "https://h:1", nullptr,
         nullptr, nullptr},
        {"access type 2 is disabled", "1\n1\n2\nh\n3\n1\n1\n2\n4\n", 2, "", nullptr, nullptr,
         nullptr},
        {"domain and name", "1\n1\n2\nh\n3\n1\n4\ncorp\\u\n5\npw\n6\n", 3, "https://h:1", "corp",
         "u", "pw"},
        {"empty port", "1\n1\n2\nh\n6\n", 3, "", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Shown run = Show(Proxy(2, ""), c.input);
        EXPECT_EQ(run.result.GetMode(), c.mode);
        EXPECT_EQ(run.result.GetUri(), c.uri);
        const auto& credential = run.result.GetCredential();
        ASSERT_EQ(credential != nullptr, c.domain != nullptr);
        if (credential) {
            EXPECT_STREQ(credential->GetDomain(), c.domain);
            EXPECT_STREQ(credential->GetUser(), c.user);
            EXPECT_STREQ(credential->GetPassword(), c.password);
        }
    }
}

class ProxySettingsDialogLogTest : public zvtest::FreshLogCaptureTest {};

TEST_F(ProxySettingsDialogLogTest, MissingPortIsLoggedNotRefused) {
    const Shown run = Show(Proxy(2, ""), "1\n1\n2\nh\n6\n");
    EXPECT_EQ(run.result.GetMode(), 3);
    EXPECT_EQ(run.result.GetUri(), "");
    EXPECT_TRUE(zvtest::AnyLogContains("proxy configuration : hostname or port is missing."));
    EXPECT_TRUE(
        zvtest::AnyLogContains("accessType[3], hostname[h], port[], proxyUsername[], rc[1]"));
}

TEST(ProxySettingsDialogTest, CancelOrEndOfInputReturnsTheGivenSettings) {
    const ProxyInfo_t given = Proxy(3, "https://h:1", "u", "pw");
    for (const char* input : {"1\n0\n2\nother\n0\n", "1\n0\n"}) {
        SCOPED_TRACE(input);
        const Shown run = Show(given, input);
        EXPECT_EQ(run.result.GetMode(), 3);
        EXPECT_EQ(run.result.GetUri(), "https://h:1");
        EXPECT_EQ(run.result.GetCredential(), given.GetCredential());
    }
}

TEST(ProxySettingsDialogTest, RefusedAccessTypeChangesNothing) {
    const Shown run = Show(Proxy(2, ""), "1\n4\n1\n\n4\n");
    EXPECT_NE(run.out.find("Enter Access Type (0 - disabled, 1 - user_provided)\n"
                           "Error: Invalid entry\n"),
              std::string::npos)
        << run.out;
    // An empty text is refused as well; the type stays disabled.
    EXPECT_EQ(run.result.GetMode(), 2);
}

TEST(ProxySettingsDialogTest, ReopeningShowsTheNameWithoutDomain) {
    std::istringstream in("1\n1\n2\nh\n3\n1\n4\ncorp\\u\n5\npw\n6\n6\n");
    std::ostringstream out;
    ProxySettingsDialogImpl dialog(in, out);
    const ProxyInfo_t first = dialog.GetProxySetttings(Proxy(2, ""), nullptr);
    ASSERT_STREQ(first.GetCredential()->GetDomain(), "corp");
    out.str("");

    const ProxyInfo_t second = dialog.GetProxySetttings(first, nullptr);
    EXPECT_NE(out.str().find("   4. Username               [u]\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("   5. Password               [**]\n"), std::string::npos);
    EXPECT_STREQ(second.GetCredential()->GetDomain(), "");
    EXPECT_STREQ(second.GetCredential()->GetUser(), "u");
    EXPECT_STREQ(second.GetCredential()->GetPassword(), "pw");
}

TEST(ProxySettingsDialogTest, PasswordIsTypedAsStars) {
    const Shown run = Show(Proxy(2, ""), "3\nsecret\n4\n");
    EXPECT_NE(run.out.find("Enter Password\n******\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("secret"), std::string::npos);
}

}  // namespace
