// The manifest is written straight into its text; its bytes must stay those
// of the property tree's writer, which peers read, for every manifest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AsyncRpcCommon/exchange/QueueManifest.h"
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

class ManifestWriter : public zvtest::FreshLogCaptureTest {};

TEST_F(ManifestWriter, TextIsTheTreeWritersTextForEveryKindOfManifest) {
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
    };
    for (const auto& c : cases) {
        QueueManifest_t manifest;
        manifest.ver = c.ver;
        manifest.session = c.session;
        manifest.data = c.data;
        const std::string expected = TreeText(manifest);
        EXPECT_EQ(manifest.ToXml(), expected) << expected;
    }
}

}  // namespace
