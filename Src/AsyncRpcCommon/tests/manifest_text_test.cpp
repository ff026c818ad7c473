// The manifest is written straight into its text and read straight from it;
// its bytes must stay those of the property tree's writer, which peers read,
// and what is read what the tree path reads, for every manifest and text.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "core/errors/exceptions.h"
#include "core/settings/XmlParameters.h"
#include "log_capture.h"

namespace {

using namespace ywAsyncRpcCommon;
using ywCore::XmlTree_t;

XmlTree_t& Child(XmlTree_t& parent, const std::string& name) {
    const auto it = parent.find(name);
    if (it != parent.not_found()) return it->second;
    return parent.push_back(XmlTree_t::value_type(name, XmlTree_t()))->second;
}

// The manifest as a tree of "rpc" holding "ver", "session" and "data",
// written by the tree's writer.
std::string TreeText(const QueueManifest_t& m) {
    XmlTree_t tree;
    XmlTree_t& root = Child(tree, "rpc");
    Child(root, "ver").data() = m.ver;
    Child(root, "session");
    for (const auto& e : m.session) Child(Child(root, "session"), e.first).data() = e.second;
    Child(root, "data");
    for (const auto& e : m.data) Child(Child(root, "data"), e.first).data() = e.second;
    return ywCore::xml::Write(tree);
}

// What writing gives: the text, or the code and text of its failure.
template <class Write>
std::string Outcome(Write write) {
    try {
        return write();
    } catch (const w32_exception& e) {
        return "failed " + std::to_string(e.GetErrorCode()) + ": " + e.what();
    }
}

class ManifestText : public zvtest::FreshLogCaptureTest {};

TEST_F(ManifestText, TextIsTheTreeWritersTextForEveryKindOfManifest) {
    struct Case {
        std::string ver;
        param_map_t session;
        param_map_t data;
    };
    const std::vector<Case> cases = {
        {"1.0", {}, {}},
        {"", {{"o_session", "x"}}, {}},
        {"1.0",
         {{"i_session", "0f8fad5b-d9cb-469f-a165-70867728950e"},
          {"i_pos", "0"},
          {"i_mem", "1"},
          {"i_fname", "name with 'quotes' & <tags>"},
          {"i_end", "1"},
          {"o_errmsg", "   "},
          {"o_pos", ""}},
         {{"Compressed", "gz"}, {"dotted.key", " padded "}, {"\xc3\xa9", "\x01\t\n"}}},
        // Names the tree holds as attributes, comments and text, and other
        // odd names: written as the tree writes them.
        {"1.0", {{"<xmlattr>", ""}, {"i_pos", "1"}}, {}},
        {"1.0", {}, {{"<xmlcomment>", "note"}, {"<xmltext>", "t"}, {"k", "v"}}},
        {"1.0", {{"", "empty name"}, {"a b", "space"}, {"<x>", "angle"}}, {}},
        {"1.0", {{"big", std::string(20000, 'z') + "<"}}, {{"big", std::string(20000, ' ')}}},
        // A NUL fails the manifest, naming the first key that holds one.
        {std::string("1\0", 2), {{"i_pos", std::string(1, '\0')}}, {}},
        {"1.0", {{"i_pos", "1"}, {"o_pos", std::string(1, '\0')}}, {{"k", std::string(1, '\0')}}},
        {"1.0", {{"<xmlattr>", ""}}, {{"k", std::string(1, '\0')}}},
    };
    for (const auto& c : cases) {
        QueueManifest_t manifest;
        manifest.ver = c.ver;
        manifest.session = c.session;
        manifest.data = c.data;
        const std::string expected = Outcome([&] { return TreeText(manifest); });
        EXPECT_EQ(Outcome([&] { return manifest.ToXml(); }), expected) << expected;
    }
}

// The manifest as the tree path reads it: the whole document as a parameter
// tree, then "ver" and the two sections looked up in it.
std::pair<bool, bool> TreeFromXml(const std::string& text, QueueManifest_t& m) {
    if (text.empty()) return {false, false};
    ywCore::TXmlParameters document;
    if (!document.LoadFromText(text)) return {false, false};
    if (!document.GetElement("rpc")) return {false, false};
    std::string version;
    if (document.GetValue("rpc", "ver", version)) m.ver = version;
    const bool hasSession = document.GetSection("rpc.session", m.session);
    const bool hasData = document.GetSection("rpc.data", m.data);
    return {hasSession, hasData};
}

TEST_F(ManifestText, ReadingTakesWhatTheTreeTakesFromEveryKindOfDocument) {
    QueueManifest_t written;
    written.ver = "1.0";
    written.session = {{"i_session", "s"}, {"i_pos", " 12 "}, {"i_errmsg", "a < b & 'c'"}};
    written.data = {{"Compressed", "gz"}, {"empty", ""}, {"spaces", "  "}};
    const std::vector<std::string> texts = {
        written.ToXml(),
        "<RPC><VER>2.0</VER><Session><I_POS>1</I_POS><keep>new</keep></Session></RPC>",
        "<manifest><ver>2</ver><session><a>1</a></session></manifest>",
        // The first "ver", "session" and "data" count; a key met twice keeps
        // its first spelling and its last text.
        "<rpc><ver>1</ver><ver>2</ver><session><a>1</a><A>2</A></session>"
        "<session><b>2</b></session><data><x>1</x></data><DATA><y>2</y></DATA></rpc>",
        // Text around child elements, attributes, comments, character data
        // and entities.
        "<rpc><ver> <x/> </ver><session><a> <b>t</b> </a><c> keep <d/> </c><e n=\"1\"> </e>"
        "<!-- note --><f><![CDATA[<z>]]>&amp;&#65;</f><g/></session></rpc>",
        "<rpc>text<ver>v<w>inner</w>tail</ver>more<data a=\"1\"><k>v</k></data></rpc>",
        "<?xml version=\"1.0\"?>\n<!-- c -->\n<rpc>\n\t<ver>1.0</ver>\n\t<data>\n\t\t<k>  </k>\n"
        "\t</data>\n</rpc>\n",
        "<rpc/>",
        "<rpc><session/><data></data></rpc>",
        // Not a document, or not one this reader accepts.
        "",
        "plain text",
        "<!-- only a comment -->",
        "<rpc><session>",
        "<rpc><session><a>1</a></session></rpc><second/>",
        "<!DOCTYPE rpc><rpc><session><a>1</a></session></rpc>",
        std::string("<rpc><session><a>1\0</a></session></rpc>", 39),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        QueueManifest_t expected;
        expected.ver = "old";
        expected.session = {{"KEEP", "old"}, {"a", "old"}};
        QueueManifest_t actual = expected;
        const auto expectedResult = TreeFromXml(text, expected);
        EXPECT_EQ(actual.FromXml(text), expectedResult);
        EXPECT_EQ(actual.ver, expected.ver);
        EXPECT_EQ(actual.session, expected.session);
        EXPECT_EQ(actual.data, expected.data);
    }
}

}  // namespace
