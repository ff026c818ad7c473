// Configuration files of a process and the policy engine that merges policy
// documents into them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <sstream>
#include <string>

#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "core/security/securestring.h"
#include "rpc_test_support.h"

namespace {

mode_t FileModeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

using ywAsyncRpcCommon::CMapXml;
using ywAsyncRpcCommon::IConfigProtection;
using ywAsyncRpcCommon::IProcessConfig;
using ywAsyncRpcCommon::PolicyReturn_t;
using ywAsyncRpcCommon::ProcessConfigBase;

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

std::string Text(const CMapXml& doc) {
    std::ostringstream out;
    doc.Write(out);
    return out.str();
}

// The configuration part of a document's text, without the declaration and
// with the writer's indentation removed.
std::string Body(const CMapXml& doc) {
    std::string text = Text(doc).substr(kDeclaration.size());
    std::string body;
    for (char c : text) {
        if (c != '\n' && c != '\t') body += c;
    }
    return body;
}

class Config : public ProcessConfigBase {
public:
    void ProcessConfigXml(CMapXml& config) override {
        ++processed;
        lastBody = Body(config);
    }
    int processed = 0;
    std::string lastBody;
};

class FixedProtection : public IConfigProtection {
public:
    explicit FixedProtection(ConfigSectionProtection_t section,
                             ConfigSectionProtection_t node = Merge)
        : m_section(section), m_node(node) {}
    ConfigSectionProtection_t GetSectionProtection(const utf_string&) const override {
        return m_section;
    }
    ConfigSectionProtection_t GetNodeProtection(const utf_string&,
                                                const utf_string&) const override {
        return m_node;
    }

private:
    ConfigSectionProtection_t m_section;
    ConfigSectionProtection_t m_node;
};

class PolicyTest : public rpctest::RpcTest {
protected:
    void SetUp() override {
        RpcTest::SetUp();
        ywCore::SetCryptoProvider(std::make_shared<ywCore::Base64CryptoProvider>());
    }
    std::string Path(const std::string& name) const { return m_folder.str(name); }
    CMapXml Load(const std::string& xml) {
        zvtest::WriteFile(Path("doc.xml"), xml);
        CMapXml doc;
        std::string error;
        EXPECT_TRUE(doc.LoadXmlFile(Path("doc.xml"), error)) << error;
        return doc;
    }
    std::string Apply(const std::string& config, const std::string& policy,
                      const IConfigProtection& protection = IConfigProtection(),
                      IProcessConfig::Overwrite_t overwrite = IProcessConfig::Overwrite,
                      bool* changed = nullptr) {
        CMapXml doc = Load(config);
        const bool result = m_config.ApplyPolicyXml(doc, Load(policy), protection, overwrite);
        if (changed) *changed = result;
        return Body(doc);
    }

    zvtest::TempFolder m_folder{"policy_test"};
    Config m_config;
};

const std::string kExecuter =
    "<configuration><executer><A>0</A><C>3</C></executer><other><x>1</x></other></configuration>";
const std::string kExecuterPolicy =
    "<configuration><executer><A>1</A><B>2</B></executer></configuration>";

TEST_F(PolicyTest, SectionProtectionsDecideHowTheExecuterSectionMerges) {
    struct Case {
        IConfigProtection::ConfigSectionProtection_t protection;
        const char* expected;
    };
    const Case cases[] = {
        {IConfigProtection::Merge,
         "<executer><A>1</A><C>3</C><B>2</B></executer><other><x>1</x></other>"},
        // Removed and made anew, so it follows the other sections.
        {IConfigProtection::Replace,
         "<other><x>1</x></other><executer><A>1</A><B>2</B></executer>"},
        {IConfigProtection::Protect,
         "<executer><A>0</A><C>3</C></executer><other><x>1</x></other>"},
        {IConfigProtection::Delete, "<other><x>1</x></other>"},
        {IConfigProtection::MergeSecure,
         "<executer><A>1</A><C>3</C><B>2</B></executer><other><x>1</x></other>"},
        {IConfigProtection::ReplaceSecure,
         "<executer><A>1</A><C>3</C><B>2</B></executer><other><x>1</x></other>"},
        {IConfigProtection::DoNotOverwrite,
         "<executer><A>1</A><C>3</C><B>2</B></executer><other><x>1</x></other>"},
    };
    for (const auto& c : cases) {
        bool changed = false;
        const std::string body = Apply(kExecuter, kExecuterPolicy, FixedProtection(c.protection),
                                       IProcessConfig::Overwrite, &changed);
        EXPECT_EQ(body, std::string("<configuration>") + c.expected + "</configuration>")
            << c.protection;
        EXPECT_EQ(changed, c.protection != IConfigProtection::Protect) << c.protection;
    }
    EXPECT_TRUE(zvtest::AnyLogContains("config XML was NOT modified by the policy XML"));
}

TEST_F(PolicyTest, SettingProtectionsMergeSecureDeleteAndProtect) {
    const std::string body =
        Apply("<configuration><s><gone>1</gone><gone>2</gone><kept>old</kept></s></configuration>",
              "<configuration><s>"
              "<gone protection=\"delete\">x</gone>"
              "<kept protection=\"Protect\">new</kept>"
              "<token protection=\"MergeSecure\">hunter2</token>"
              "<plain protection=\"4\">p</plain>"
              "<typo protection=\"MergeSecur\">clear</typo>"
              "<seven protection=\"7\">clear</seven>"
              "</s></configuration>");
    const std::string stored = ywCore::securestring("hunter2").ToBase64();
    EXPECT_EQ(body, "<configuration><s><kept>old</kept><plain>" +
                        ywCore::securestring("p").ToBase64() + "</plain><token>" + stored +
                        "</token></s></configuration>");
    EXPECT_TRUE(zvtest::AnyLogContains(
        "invalid protection [MergeSecur], section [s], node [typo], setting skipped"));
    EXPECT_TRUE(zvtest::AnyLogContains(
        "invalid protection [7], section [s], node [seven], setting skipped"));
    EXPECT_TRUE(
        zvtest::AnyLogContains("protecting section [s], node [kept], ignoring value [new]"));
    EXPECT_TRUE(
        zvtest::AnyLogContains("removing section [s], node [gone], value [x], protection [2]"));
}

// Binds the name "bound" of every section to the owner "E", whatever the
// file or the policy records.
class BindingProtection : public IConfigProtection {
public:
    utf_string GetNodeOwner(const utf_string&, const utf_string& node) const override {
        return node == "bound" ? "E" : "";
    }
};

// A section holds one element of a name per owner, and one without: a
// setting sets only the element of its own owner (none without the
// attribute), the first of them when the file holds more, and adds one when
// there is none. The element without an owner stays first of its name (a
// reader that knows nothing of owners takes the first); owners compare
// without regard to case; a name the protection binds has one owner for all
// its elements.
TEST_F(PolicyTest, SettingsChangeOnlyTheElementOfTheirOwner) {
    const std::string secret = ywCore::securestring("two").ToBase64();
    const BindingProtection binding;
    const struct {
        const char* config;
        const char* policy;
        std::string expected;
        const IConfigProtection* protection;
    } cases[] = {
        {"<configuration><s><a>1</a></s></configuration>",
         "<configuration><s><a owner=\"P\">2</a><b Owner=\"Q\">3</b></s></configuration>",
         "<configuration><s><a>1</a><a owner=\"P\">2</a><b owner=\"Q\">3</b></s>"
         "</configuration>",
         nullptr},
        // Without an owner: the shared element, made before the owned ones.
        {"<configuration><s><x>0</x><a owner=\"P\">1</a><b owner=\"Q\">9</b></s>"
         "</configuration>",
         "<configuration><s><a>2</a></s></configuration>",
         "<configuration><s><x>0</x><a>2</a><a owner=\"P\">1</a><b owner=\"Q\">9</b></s>"
         "</configuration>",
         nullptr},
        {"<configuration><s><a>0</a><a owner=\"P\">1</a></s></configuration>",
         "<configuration><s><a>2</a></s></configuration>",
         "<configuration><s><a>2</a><a owner=\"P\">1</a></s></configuration>", nullptr},
        // An owner's own, in any letter case; another owner's is added after
        // the others of the name.
        {"<configuration><s><a>0</a><a owner=\"P\">1</a><c>5</c></s></configuration>",
         "<configuration><s><A owner=\"p\">2</A><a owner=\"R\" protection=\"ReplaceSecure\">"
         "two</a></s></configuration>",
         "<configuration><s><a>0</a><a owner=\"p\">2</a><a owner=\"R\">" + secret +
             "</a><c>5</c></s></configuration>",
         nullptr},
        // Of two elements of one owner, the first.
        {"<configuration><s><a owner=\"P\">1</a><a owner=\"P\">9</a></s></configuration>",
         "<configuration><s><a owner=\"P\">2</a></s></configuration>",
         "<configuration><s><a owner=\"P\">2</a><a owner=\"P\">9</a></s></configuration>", nullptr},
        // Several settings of one name, one per owner.
        {"<configuration><s/></configuration>",
         "<configuration><s><a owner=\"Q\">3</a><a owner=\"P\">2</a><a>1</a></s>"
         "</configuration>",
         "<configuration><s><a>1</a><a owner=\"P\">2</a><a owner=\"Q\">3</a></s>"
         "</configuration>",
         nullptr},
        // "DoNotOverwrite" asks whether the setting's own element exists.
        {"<configuration><s><a owner=\"P\">1</a></s></configuration>",
         "<configuration><s><a policy=\"DoNotOverwrite\">2</a>"
         "<a owner=\"P\" policy=\"DoNotOverwrite\">3</a></s></configuration>",
         "<configuration><s><a>2</a><a owner=\"P\">1</a></s></configuration>", nullptr},
        // A section made anew keeps the owner of an element it keeps.
        {"<configuration><s><a owner=\"P\">1</a><b>7</b></s></configuration>",
         "<configuration><s><_remove_/><a owner=\"P\" policy=\"DoNotOverwrite\">3</a></s>"
         "</configuration>",
         "<configuration><s><a owner=\"P\">1</a></s></configuration>", nullptr},
        // A setting that is not set takes no owner.
        {"<configuration><s><a>1</a></s></configuration>",
         "<configuration><s><a owner=\"P\" protection=\"Protect\">2</a></s></configuration>",
         "<configuration><s><a>1</a></s></configuration>", nullptr},
        // A bound name: its first element, whatever its recorded owner, for
        // a setting with or without one; the element keeps what it records
        // unless the setting names an owner.
        {"<configuration><s><bound>1</bound><bound owner=\"X\">9</bound></s></configuration>",
         "<configuration><s><bound>2</bound></s></configuration>",
         "<configuration><s><bound>2</bound><bound owner=\"X\">9</bound></s></configuration>",
         &binding},
        {"<configuration><s><bound>1</bound></s></configuration>",
         "<configuration><s><bound owner=\"E\">2</bound></s></configuration>",
         "<configuration><s><bound owner=\"E\">2</bound></s></configuration>", &binding},
        {"<configuration><s/></configuration>",
         "<configuration><s><bound owner=\"E\">2</bound><bound>3</bound></s></configuration>",
         "<configuration><s><bound>3</bound></s></configuration>", &binding},
        // Names the protection does not bind go by their owners as before.
        {"<configuration><s><a owner=\"P\">1</a></s></configuration>",
         "<configuration><s><a>2</a></s></configuration>",
         "<configuration><s><a>2</a><a owner=\"P\">1</a></s></configuration>", &binding},
    };
    for (const auto& c : cases) {
        const IConfigProtection plain;
        EXPECT_EQ(c.expected, Apply(c.config, c.policy, c.protection ? *c.protection : plain))
            << c.config << " + " << c.policy;
    }
}

TEST_F(PolicyTest, SecretValuesAreCensoredInEveryLogLine) {
    // A "MergeSecure" setting and a setting named like a password, through
    // every line that shows a value.
    const std::string config =
        "<configuration><s><password>oldpw</password><token>oldtok</token>"
        "<dbpassword>x</dbpassword></s></configuration>";
    const std::string policy =
        "<configuration><s>"
        "<password policy=\"DoNotOverwrite\">newpw</password>"
        "<token policy=\"DoNotOverwrite\" protection=\"MergeSecure\">tokvalue2</token>"
        "<dbpassword protection=\"Delete\">delpw</dbpassword>"
        "<userpassword protection=\"Protect\">protpw</userpassword>"
        "<newpassword>setpw</newpassword>"
        "<newtoken protection=\"MergeSecure\">settok</newtoken>"
        "</s></configuration>";
    Apply(config, policy);
    // Once more with the section replaced, for the "keeping" lines.
    Apply(config, "<configuration><s><_remove_/>" +
                      policy.substr(std::string("<configuration><s>").size()));
    const std::string log = [] {
        std::string all;
        for (const auto& t : zvtest::LogTexts()) all += t + "\n";
        return all;
    }();
    EXPECT_NE(log.find("keeping section [s], node [password], value [*censored*]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("keeping section [s], node [token], value [*censored*]"), std::string::npos);
    for (const char* secret : {"oldpw", "newpw", "oldtok", "tokvalue2", "delpw", "protpw", "setpw",
                               "settok", "c2V0dG9r" /* Base64 of settok */}) {
        EXPECT_FALSE(zvtest::AnyLogContains(secret)) << secret;
    }
    for (const char* start :
         {"already exists section [s], node [password], value [*censored*]",
          "removing section [s], node [dbpassword], value [*censored*]",
          "protecting section [s], node [userpassword], ignoring value [*censored*]",
          "setting section [s], node [newpassword], value [*censored*]",
          "setting section [s], node [newtoken], value [*censored*]"}) {
        EXPECT_NE(log.find(start), std::string::npos) << start;
    }
}

TEST_F(PolicyTest, OverwriteRulesAndTheirAttributeTexts) {
    const std::string config = "<configuration><s><a>old</a></s></configuration>";
    struct Case {
        const char* attribute;  // empty: no "policy" attribute
        IProcessConfig::Overwrite_t argument;
        const char* expectedA;
    };
    const Case cases[] = {
        {"", IProcessConfig::Overwrite, "new"},
        {"", IProcessConfig::DoNotOverwriteDefault, "old"},
        {"", IProcessConfig::DoNotOverwrite, "old"},
        {"donotoverwrite", IProcessConfig::Overwrite, "old"},
        {"DONOTOVERWRITEDEFAULT", IProcessConfig::Overwrite, "old"},
        {"Overwrite", IProcessConfig::DoNotOverwrite, "new"},
        {"2", IProcessConfig::Overwrite, "old"},
        {"sometimes", IProcessConfig::DoNotOverwrite, "new"},
    };
    for (const auto& c : cases) {
        const std::string attribute =
            *c.attribute ? std::string(" policy=\"") + c.attribute + "\"" : std::string();
        const std::string body = Apply(config,
                                       "<configuration><s><a" + attribute + ">new</a><b" +
                                           attribute + ">add</b></s></configuration>",
                                       IConfigProtection(), c.argument);
        EXPECT_EQ(body, std::string("<configuration><s><a>") + c.expectedA +
                            "</a><b>add</b></s></configuration>")
            << c.attribute << " " << c.argument;
    }
    EXPECT_TRUE(zvtest::AnyLogContains("Invalid policy attribute value [2]"));
    EXPECT_TRUE(zvtest::AnyLogContains("Invalid policy attribute value [sometimes]"));
    EXPECT_EQ(ProcessConfigBase::StringToOverwrite("sometimes"), IProcessConfig::Overwrite);
    EXPECT_EQ(ProcessConfigBase::StringToProtection("mergesecure"), IConfigProtection::MergeSecure);
    EXPECT_EQ(ProcessConfigBase::OverwriteToString(IProcessConfig::DoNotOverwriteDefault),
              "DoNotOverwriteDefault");
    EXPECT_EQ(ProcessConfigBase::ProtectionToString(
                  static_cast<IConfigProtection::ConfigSectionProtection_t>(9)),
              "9");
}

TEST_F(PolicyTest, ReplacedSectionKeepsSettingsThatMustNotBeOverwritten) {
    const std::string config =
        "<configuration><s><a>old</a><b>oldb</b><z>9</z></s></configuration>";
    struct Case {
        const char* policy;
        IProcessConfig::Overwrite_t argument;
        const char* expected;
    };
    const Case cases[] = {
        {"<_remove_/><a policy=\"DoNotOverwrite\">new</a><b>newb</b><c "
         "policy=\"DoNotOverwrite\">c</c>",
         IProcessConfig::Overwrite, "<a>old</a><b>newb</b><c>c</c>"},
        {"<_remove_/><a policy=\"DoNotOverwriteDefault\">new</a>", IProcessConfig::Overwrite,
         "<a>old</a>"},
        {"<_remove_/><a>new</a><b>newb</b>", IProcessConfig::DoNotOverwriteDefault,
         "<a>old</a><b>oldb</b>"},
        {"<_remove_/>", IProcessConfig::DoNotOverwrite, ""},
    };
    for (const auto& c : cases) {
        const std::string body =
            Apply(config, std::string("<configuration><s>") + c.policy + "</s></configuration>",
                  IConfigProtection(), c.argument);
        const std::string expected =
            *c.expected ? std::string("<configuration><s>") + c.expected + "</s></configuration>"
                        : "<configuration/>";
        EXPECT_EQ(body, expected) << c.policy;
    }
    EXPECT_TRUE(zvtest::AnyLogContains("keeping section [s], node [a], value [old]"));
}

TEST_F(PolicyTest, EmptyPoliciesAndSectionsChangeNothing) {
    bool changed = true;
    EXPECT_EQ(
        Apply(kExecuter, "<other/>", IConfigProtection(), IProcessConfig::Overwrite, &changed),
        Body(Load(kExecuter)));
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zvtest::AnyLogContains("failed to get nodes from the policy XML]"));
    Apply(kExecuter, "<configuration><executer/></configuration>", IConfigProtection(),
          IProcessConfig::Overwrite, &changed);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zvtest::AnyLogContains("failed to get child nodes [executer] from policy XML]"));
}

TEST_F(PolicyTest, ApplyPolicySavesAndProcessesOnlyAChange) {
    const std::string file = Path("agent.cfg");
    zvtest::WriteFile(file, kExecuter);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    const std::string before = zvtest::ReadFile(file);

    // Equal values: nothing saved, nothing processed.
    PolicyReturn_t result = m_config.ApplyPolicy(
        file, Load("<configuration><executer><A>0</A></executer></configuration>"), true,
        IConfigProtection(), IProcessConfig::Overwrite);
    EXPECT_FALSE(result.applied);
    EXPECT_TRUE(result.error.empty());
    EXPECT_EQ(zvtest::ReadFile(file), before);
    EXPECT_EQ(m_config.processed, 0);
    EXPECT_TRUE(zvtest::AnyLogContains("config XML was NOT modified by the policy XML"));

    zvtest::WriteFile(Path("agent.cfg.template"), kExecuterPolicy);
    result = m_config.ApplyPolicy(file, ProcessConfigBase::GetDefaultTemplatePolicyName(file), true,
                                  IConfigProtection(), IProcessConfig::Overwrite);
    EXPECT_TRUE(result.applied);
    EXPECT_EQ(ProcessConfigBase::PolicyReturnToString(result), "applied [1]");
    EXPECT_EQ(m_config.processed, 1);
    CMapXml saved;
    ASSERT_TRUE(ProcessConfigBase::LoadConfigFile(file, saved));
    EXPECT_EQ(Body(saved), m_config.lastBody);
    EXPECT_NE(m_config.lastBody.find("<B>2</B>"), std::string::npos);
    EXPECT_EQ(rpctest::EntriesIn(m_folder.str()), 3u);  // no temporary file left
    // A configuration may hold secrets: saved for its owner only.
    EXPECT_EQ(FileModeOf(file), 0600u);

    // Load failures come back in the result and touch nothing.
    result = m_config.ApplyPolicy(file, Path("missing.template"), true, IConfigProtection(),
                                  IProcessConfig::Overwrite);
    EXPECT_FALSE(result.applied);
    EXPECT_FALSE(result.error.empty());
    EXPECT_EQ(ProcessConfigBase::PolicyReturnToString(result),
              "applied [0], error: " + result.error);
    result = m_config.ApplyPolicy(Path("missing.cfg"), Load(kExecuterPolicy), true,
                                  IConfigProtection(), IProcessConfig::Overwrite);
    EXPECT_FALSE(result.applied);
    EXPECT_FALSE(boost::filesystem::exists(Path("missing.cfg")));
    EXPECT_EQ(m_config.processed, 1);
}

TEST_F(PolicyTest, ConfigFilesAreNamedCreatedAndLoaded) {
    EXPECT_EQ(ProcessConfigBase::GetConfigFileName("x"), "x.cfg");
    EXPECT_EQ(m_config.GetConfigName(), zv::directories::GetProgramPath() + ".cfg");
    EXPECT_EQ(ProcessConfigBase::GetDefaultTemplatePolicyName("zviagent.cfg"),
              "zviagent.cfg.template");

    const std::string file = Path("new.cfg");
    zvtest::WriteFile(file, "<old>content</old>");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_TRUE(ProcessConfigBase::CreateEmptyConfigFile(file));
    EXPECT_EQ(zvtest::ReadFile(file),
              kDeclaration + "<configuration>\n\t<version>2.0</version>\n</configuration>\n");
    EXPECT_EQ(FileModeOf(file), 0600u);
    EXPECT_FALSE(ProcessConfigBase::CreateEmptyConfigFile(Path("no/such/folder.cfg")));

    CMapXml doc("untouched");
    EXPECT_FALSE(ProcessConfigBase::LoadConfigFile(Path("missing.cfg"), doc));
    EXPECT_EQ(doc.GetRootName(), "untouched");
    EXPECT_TRUE(zvtest::AnyLogContains("] does not exist"));
    zvtest::WriteFile(Path("broken.cfg"), "<configuration>");
    EXPECT_FALSE(ProcessConfigBase::LoadConfigFile(Path("broken.cfg"), doc));
    EXPECT_TRUE(zvtest::AnyLogContains("], LoadXmlFile returned [0]"));
    EXPECT_TRUE(ProcessConfigBase::LoadConfigFile(file, doc));
    EXPECT_EQ(doc.GetRootName(), "configuration");
}

}  // namespace
