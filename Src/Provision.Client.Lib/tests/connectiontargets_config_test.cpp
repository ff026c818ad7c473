// Writing a target list into a configuration document: whatever "target"
// sections the document held (any number, any letter case, longer lists)
// give way to exactly one section with the list's indexed keys, or to none
// for an empty list, and other sections stay.
#include <gtest/gtest.h>

#include <boost/algorithm/string/predicate.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Provision.Client.Lib/base/ConnectionTargets.h"

namespace {

using ProvisionClientLib::ConnectionInfo_t;
using ProvisionClientLib::ConnectionsList_t;

// n targets with distinct hosts, priorities descending so the list keeps
// their order.
ConnectionsList_t Targets(std::size_t n, const char* ip = "10.0.0.1") {
    std::vector<ConnectionInfo_t> infos;
    for (std::size_t i = 0; i < n; ++i) {
        infos.emplace_back("h" + std::to_string(i), ip, "443", "https", std::to_string(100 - i),
                           "d" + std::to_string(i), "1", "s" + std::to_string(i));
    }
    return ConnectionsList_t(infos);
}

// The keys a list of n targets is written with, in document order.
std::vector<std::string> KeysOf(std::size_t n) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) {
        for (const char* name : {"host", "port", "IPAddress", "protocol", "priority", "deviceID",
                                 "status", "serverID"}) {
            keys.push_back(name + std::to_string(i));
        }
    }
    return keys;
}

const ywAsyncRpcCommon::CMapXml::tree_t& Root(const ywAsyncRpcCommon::CMapXml& document) {
    return *document.FindChild("configuration");
}

// The names of the root's children that are "target" in any case.
std::vector<std::string> TargetSections(const ywAsyncRpcCommon::CMapXml& document) {
    std::vector<std::string> names;
    for (const auto& child : Root(document)) {
        if (boost::algorithm::iequals(child.first, "target")) names.push_back(child.first);
    }
    return names;
}

TEST(SetupConfigTargets, ReplacesEveryTargetSectionByOneWithTheListsKeys) {
    const struct {
        const char* name;
        // "target" elements the document holds before, by name; each gets
        // the keys of `before` targets.
        std::vector<std::string> sections;
        std::size_t before;
        std::size_t written;
    } cases[] = {
        {"three over five", {"target"}, 5, 3},
        {"empty list", {"target"}, 2, 0},
        {"two sections in other case", {"Target", "target"}, 1, 2},
        {"eleven, indices without leading zeros", {}, 0, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ywAsyncRpcCommon::CMapXml document("configuration");
        document.SetValue("executer", "deviceID", "agent");
        auto& root = *document.FindChild("configuration");
        for (const auto& section : c.sections) {
            auto& node =
                root.push_back(std::make_pair(section, ywAsyncRpcCommon::CMapXml::tree_t()))
                    ->second;
            for (const auto& key : KeysOf(c.before)) {
                node.push_back(std::make_pair(key, ywAsyncRpcCommon::CMapXml::tree_t("old")));
            }
        }

        Targets(c.written).SetupConfigTargets(document);

        EXPECT_EQ("agent", document.FindChild("configuration.executer.deviceID")->data());
        if (c.written == 0) {
            EXPECT_TRUE(TargetSections(document).empty());
            continue;
        }
        ASSERT_EQ(std::vector<std::string>{"target"}, TargetSections(document));
        std::vector<std::string> keys;
        for (const auto& child : *document.FindChild("configuration.target")) {
            keys.push_back(child.first);
            EXPECT_NE("old", child.second.data()) << child.first;
        }
        EXPECT_EQ(KeysOf(c.written), keys);
        const std::size_t last = c.written - 1;
        EXPECT_EQ("h" + std::to_string(last),
                  document.FindChild("configuration.target.host" + std::to_string(last))->data());
        EXPECT_EQ(
            "s" + std::to_string(last),
            document.FindChild("configuration.target.serverID" + std::to_string(last))->data());
    }
}

TEST(SetupConfigTargets, AnEmptyIpAddressIsWrittenAsAnEmptyElement) {
    ywAsyncRpcCommon::CMapXml document("configuration");
    Targets(1, "").SetupConfigTargets(document);
    const auto* ip = document.FindChild("configuration.target.IPAddress0");
    ASSERT_NE(nullptr, ip);
    EXPECT_EQ("", ip->data());
    std::ostringstream text;
    document.Write(text);
    EXPECT_NE(std::string::npos, text.str().find("<IPAddress0/>")) << text.str();
}

}  // namespace
