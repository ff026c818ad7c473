// The XML configuration document: loading, setting values, saving.
#include "AsyncRpcCommon/xml/MapXml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <sstream>
#include <string>

#include "AsyncRpcCommon/xml/XmlParameters.h"
#include "rpc_test_support.h"

namespace {

using ywAsyncRpcCommon::CMapXml;
using ywAsyncRpcCommon::CXmlParameters;
using zvtest::ReadFile;
using zvtest::WriteFile;

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

class MapXml : public rpctest::RpcTest {
protected:
    std::string Path(const std::string& name) const { return m_folder.str(name); }
    zvtest::TempFolder m_folder{"mapxml_test"};
};

TEST_F(MapXml, ValuesAreSetBelowTheRootWithoutRegardToCase) {
    CMapXml doc("configuration");
    doc.SetValue("Logging", "Level", "INFO");
    doc.SetValue("logging", "LEVEL", "DEBUG");
    CMapXml::tree_t& section = *doc.FindChild("configuration.LOGGING");
    CMapXml::tree_t& child = doc.SetChildValue(section, "file.name", "a.log");
    EXPECT_EQ(child.data(), "a.log");
    EXPECT_EQ(doc.FindChild("configuration.logging.nothing"), nullptr);

    std::ostringstream out;
    doc.Write(out);
    EXPECT_EQ(out.str(), std::string(kDeclaration) +
                             "<configuration>\n\t<Logging>\n\t\t<Level>DEBUG</Level>\n"
                             "\t\t<file.name>a.log</file.name>\n\t</Logging>\n"
                             "</configuration>\n");
}

TEST_F(MapXml, LoadingRecordsTheRootAndDropsTheIndentationOfParents) {
    WriteFile(Path("in.cfg"),
              "<?xml version=\"1.0\"?>\n<Configuration>\n  <version>2.0</version>\n"
              "  <Section>\n    <blank>  </blank>\n  </Section>\n</Configuration>\n");
    CMapXml doc;
    std::string error = "stale";
    ASSERT_TRUE(doc.LoadXmlFile(Path("in.cfg"), error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(doc.GetRootName(), "Configuration");
    EXPECT_EQ(doc.FindChild("configuration")->data(), "");
    EXPECT_EQ(doc.FindChild("configuration.section")->data(), "");
    EXPECT_EQ(doc.FindChild("configuration.section.blank")->data(), "  ");

    // What cannot be read leaves the document as it was; a text that breaks
    // the rules is named by its line.
    WriteFile(Path("broken.cfg"), "<a>\n<b>\n</a>");
    WriteFile(Path("empty.cfg"), "<!-- nothing -->");
    const struct {
        const char* name;
        std::string error;
    } cases[] = {
        {"absent.cfg", "cannot open [" + Path("absent.cfg") + "]: No such file or directory"},
        {"broken.cfg", "line 3: invalid closing tag name"},
        {"empty.cfg", "no element in [" + Path("empty.cfg") + "]"},
    };
    for (const auto& c : cases) {
        error.clear();
        EXPECT_FALSE(doc.LoadXmlFile(Path(c.name), error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(doc.GetRootName(), "Configuration");
        EXPECT_NE(doc.FindChild("configuration.version"), nullptr);
    }
}

TEST_F(MapXml, SavingReplacesTheFileAndLeavesNoTemporaryFile) {
    WriteFile(Path("agent.cfg"), "old content that is longer than the new document");
    ASSERT_EQ(::chmod(Path("agent.cfg").c_str(), 0640), 0);
    CMapXml doc("configuration");
    doc.SetValue("section", "key", "value");
    std::string error;
    ASSERT_TRUE(doc.SaveXmlFile(Path("agent.cfg"), error)) << error;
    EXPECT_EQ(ReadFile(Path("agent.cfg")),
              std::string(kDeclaration) +
                  "<configuration>\n\t<section>\n\t\t<key>value</key>\n\t</section>\n"
                  "</configuration>\n");
    struct stat status {};
    ASSERT_EQ(::stat(Path("agent.cfg").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(rpctest::EntriesIn(m_folder.str()), 1u);

    CMapXml reread;
    ASSERT_TRUE(reread.LoadXmlFile(Path("agent.cfg"), error));
    EXPECT_EQ(reread.FindChild("configuration.section.key")->data(), "value");

    // A target that cannot be replaced (a folder) fails and leaves nothing.
    boost::filesystem::create_directory(Path("folder.cfg"));
    EXPECT_FALSE(doc.SaveXmlFile(Path("folder.cfg"), error));
    EXPECT_NE(error, "");
    EXPECT_TRUE(boost::filesystem::is_directory(Path("folder.cfg")));
    EXPECT_EQ(rpctest::EntriesIn(m_folder.str()), 2u);
}

TEST_F(MapXml, ParameterDocumentsConvertPropertyMaps) {
    ywAsyncRpcCommon::CPropertyMap map{{"b", "2"}, {"A", "1"}};
    const std::string text = CXmlParameters::MapToXml(map, "str_map");
    EXPECT_EQ(text, std::string(kDeclaration) + "<str_map>\n\t<A>1</A>\n\t<b>2</b>\n</str_map>\n");
    ywAsyncRpcCommon::CPropertyMap back{{"old", "x"}};
    EXPECT_TRUE(CXmlParameters::XmlToMap(text, back, "str_map"));
    EXPECT_EQ(back.GetMap(), map.GetMap());
    EXPECT_FALSE(CXmlParameters::XmlToMap(text, back, "other"));
    EXPECT_EQ(back.GetMap(), map.GetMap());

    CXmlParameters doc;
    ASSERT_TRUE(doc.LoadFromText(text));
    CXmlParameters::XmlParameters_t section;
    EXPECT_TRUE(doc.GetSection("STR_MAP", section));
    EXPECT_EQ(section, (CXmlParameters::XmlParameters_t{{"A", "1"}, {"b", "2"}}));
    EXPECT_EQ(section.at("a"), "1");
}

}  // namespace
