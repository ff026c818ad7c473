// Loading an XML document with LoadXml: root name, white space, failures.
#include <gtest/gtest.h>

#include <string>

#include "AsyncRpcCommon/xml/MapXml.h"
#include "rpc_test_support.h"

namespace {

using ywAsyncRpcCommon::CMapXml;

class LoadXml : public rpctest::RpcTest {
protected:
    std::string Write(const std::string& text) {
        const std::string path = m_folder.str("doc.xml");
        zvtest::WriteFile(path, text);
        return path;
    }
    zvtest::TempFolder m_folder{"loadxml_test"};
};

TEST_F(LoadXml, WhiteSpaceOfParentsIsEmptiedAndLeavesKeepTheirs) {
    CMapXml doc;
    utf_string error = "untouched";
    ASSERT_TRUE(doc.LoadXml(Write("<configuration>\n  <executer a=\"1\">\n    <Key>  </Key>\n  "
                                  "</executer>\n</configuration>\n"),
                            error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(doc.GetRootName(), "configuration");
    EXPECT_EQ(doc.FindChild("configuration")->data(), "");
    EXPECT_EQ(doc.FindChild("configuration.executer")->data(), "");
    EXPECT_EQ(doc.FindChild("configuration.executer.Key")->data(), "  ");
}

TEST_F(LoadXml, ACommentBeforeTheRootNamesTheRootUnlessTheFlagsDropComments) {
    const std::string path = Write("<!-- made by hand --><configuration><a>1</a></configuration>");
    CMapXml doc;
    utf_string error;
    ASSERT_TRUE(doc.LoadXml(path, error));
    EXPECT_EQ(doc.GetRootName(), "<xmlcomment>");

    CMapXml dropping;
    dropping.SetParserFlags(2);
    ASSERT_TRUE(dropping.LoadXml(path, error));
    EXPECT_EQ(dropping.GetRootName(), "configuration");
}

TEST_F(LoadXml, MalformedXmlGivesTheReadersMessageAndKeepsTheDocument) {
    CMapXml doc;
    utf_string error;
    ASSERT_TRUE(doc.LoadXml(Write("<first><a>1</a></first>"), error));

    EXPECT_FALSE(doc.LoadXml(Write("<second><a>1</b></second>"), error));
    EXPECT_NE(error.find("invalid closing tag name"), utf_string::npos) << error;
    EXPECT_EQ(doc.GetRootName(), "first");
    ASSERT_NE(doc.FindChild("first.a"), nullptr);
}

TEST_F(LoadXml, AMissingFileFailsWithoutTouchingTheErrorText) {
    CMapXml doc("kept");
    utf_string error = "before";
    EXPECT_FALSE(doc.LoadXml(m_folder.str("missing.xml"), error));
    EXPECT_EQ(error, "before");
    EXPECT_EQ(doc.GetRootName(), "kept");
}

}  // namespace
