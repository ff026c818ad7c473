#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <memory>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/packages/packageitem.h"
#include "temp_folder.h"

namespace {

using namespace ywPluginManager;

// An item with the id, depending on the given ids; `tag` tells items of the
// same id apart.
packageitem_sp MakeSetItem(const std::string& id, const std::vector<std::string>& needs = {},
                           const std::string& tag = "") {
    auto item = std::make_shared<packageitem>();
    item->id = id;
    item->displayName = tag.empty() ? id : tag;
    for (const auto& need : needs) item->dependencies.push_back({need, nullptr});
    return item;
}

packages_t MakeSet(const std::vector<packageitem_sp>& items) {
    packages_t set;
    for (const auto& item : items) insertPackage(set, item);
    return set;
}

// "A>B" for a dependency of A resolved to B's item ("A>-" unresolved), "B<A"
// for A among B's dependents pointing at A's item.
std::string SetLinks(const packages_t& set) {
    std::string text;
    for (const auto& entry : set) {
        for (const auto& d : entry.second->dependencies) {
            text += " " + entry.first + ">" + (d.package ? d.package->displayName : "-");
        }
        for (const auto& d : entry.second->dependents) {
            text +=
                " " + entry.first + "<" + d.first + "=" + (d.second ? d.second->displayName : "-");
        }
    }
    return text;
}

// Each entry as key=tag.
std::string SetEntries(const packages_t& set) {
    std::string text;
    for (const auto& entry : set) text += " " + entry.first + "=" + entry.second->displayName;
    return text;
}

TEST(PackageSets, LinkingResolvesInsideTheSetAndUnlinkingReleasesTheItems) {
    const struct {
        std::vector<packageitem_sp> items;
        const char* linked;
        const char* unlinked;
    } cases[] = {
        {{MakeSetItem("A", {"B"}), MakeSetItem("B")}, " A>B B<A=A", " A>-"},
        {{MakeSetItem("A", {"C"})}, " A>-", " A>-"},
        {{MakeSetItem("A", {"B", "C"}), MakeSetItem("B", {"C"}), MakeSetItem("C")},
         " A>B A>C B>C B<A=A C<A=A C<B=B",
         " A>- A>- B>-"},
        {{MakeSetItem("A", {"B"}), MakeSetItem("B", {"A"})}, " A>B A<B=B B>A B<A=A", " A>- B>-"},
    };
    for (const auto& c : cases) {
        const packages_t set = MakeSet(c.items);
        linkAllDependencies(set);
        EXPECT_EQ(SetLinks(set), c.linked);
        unlinkAllDependencies(set);
        EXPECT_EQ(SetLinks(set), c.unlinked) << c.linked;
    }
}

TEST(PackageSets, RelinkingClearsADependencyThatLeftTheSet) {
    const auto a = MakeSetItem("A", {"B"});
    const auto b = MakeSetItem("B");
    packages_t set = MakeSet({a, b});
    linkAllDependencies(set);
    ASSERT_EQ(SetLinks(set), " A>B B<A=A");
    set.erase("B");
    a->linkDependencies(set, a);
    EXPECT_EQ(SetLinks(set), " A>-");
    // B still names A among its dependents until it is unlinked itself.
    EXPECT_EQ(b->dependents.count("A"), 1u);
    b->unlinkDependencies();
    EXPECT_TRUE(b->dependents.empty());
}

TEST(PackageSets, RelinkingAfterAReplacingMergeRecordsTheNewDependent) {
    // The installed A1 needs B; the request's A2 replaces it in the merged
    // set, and B must then name A2 among its dependents, not the old copy.
    const auto a1 = MakeSetItem("A", {"B"}, "A1");
    const auto b = MakeSetItem("B");
    packages_t installed = MakeSet({a1, b});
    linkAllDependencies(installed);
    packages_t merged;
    mergePackages(merged, installed, false);
    mergePackages(merged, MakeSet({MakeSetItem("A", {"B"}, "A2")}), true);
    linkAllDependencies(merged);
    EXPECT_EQ(SetLinks(merged), " A>B B<A=A2");
    unlinkAllDependencies(merged);
    unlinkAllDependencies(installed);
}

TEST(PackageSets, UnlinkedItemsAreFreedWithTheirSet) {
    std::weak_ptr<packageitem> watchA;
    std::weak_ptr<packageitem> watchB;
    {
        packages_t set = MakeSet({MakeSetItem("A", {"B"}), MakeSetItem("B", {"A"})});
        watchA = set.at("A");
        watchB = set.at("B");
        linkAllDependencies(set);
        unlinkAllDependencies(set);
    }
    EXPECT_TRUE(watchA.expired());
    EXPECT_TRUE(watchB.expired());
}

TEST(PackageSets, InsertKeepsTheFirstAndMergeReplacesOnlyWhenAsked) {
    packages_t inserted = MakeSet({MakeSetItem("A", {}, "A1"), MakeSetItem("A", {}, "A2")});
    EXPECT_EQ(SetEntries(inserted), " A=A1");

    const packages_t source = MakeSet({MakeSetItem("A", {}, "A2"), MakeSetItem("B")});
    const struct {
        bool replace;
        const char* expected;
    } cases[] = {{false, " A=A1 B=B"}, {true, " A=A2 B=B"}};
    for (const auto& c : cases) {
        packages_t target = MakeSet({MakeSetItem("A", {}, "A1")});
        mergePackages(target, source, c.replace);
        EXPECT_EQ(SetEntries(target), c.expected) << c.replace;
        // The entries share the source's items.
        EXPECT_EQ(target.at("B"), source.at("B"));
    }
}

TEST(PackageSets, InstallDirectoryPrefersAnExistingPathThenAnExistingId) {
    zvtest::TempFolder folder("zv-pkg-installdir");
    boost::filesystem::create_directory(folder.path() / "p");
    boost::filesystem::create_directory(folder.path() / "i");
    zvtest::WriteFile(folder.str("file"), "x");
    const struct {
        const char* path;
        const char* id;
        const char* expected;  // under the root; empty for the root itself
    } cases[] = {
        {"p", "i", "p"},
        {"missing", "i", "i"},
        {"missing", "other", "missing"},
        {"file", "i", "i"},
        {"file", "other", "file"},
        {"", "i", "i"},
        {"", "other", ""},
        {"", "", ""},
        {"missing", "missing", "missing"},
        {"missing", "", "missing"},
    };
    for (const auto& c : cases) {
        packageitem item;
        item.path = c.path;
        item.id = c.id;
        const std::string expected = *c.expected ? folder.str(c.expected) : folder.str();
        EXPECT_EQ(item.getInstallDirectory(folder.str()), expected)
            << "path=" << c.path << " id=" << c.id;
    }
}

TEST(PackageSets, FailureTextKeepsOneMessageALineAndSkipsEmptyOnes) {
    packageitem item;
    item.addFailureMessage("a");
    item.addFailureMessage("");
    item.addFailureMessage("b");
    EXPECT_EQ(item.failureText, "a\nb");

    const struct {
        const char* source;
        const char* target;
        const char* expected;
    } cases[] = {
        {"", "", ""}, {"x", "", "x"}, {"", "t", "t"}, {"x", "t", "t\nx"}, {"x", "t\n", "t\n\nx"},
    };
    for (const auto& c : cases) {
        std::string target = c.target;
        appendLine(c.source, target);
        EXPECT_EQ(target, c.expected) << c.source << "|" << c.target;
    }
}

TEST(PackageSets, PackageTypeTexts) {
    EXPECT_EQ(packageitem::convertpackagetypeToString(PackageType::plugin), "plugin");
    EXPECT_EQ(packageitem::convertpackagetypeToString(PackageType::prerequisite), "prerequisite");
    EXPECT_EQ(packageitem::convertpackagetypeToString(static_cast<PackageType>(7)), "prerequisite");
}

}  // namespace
