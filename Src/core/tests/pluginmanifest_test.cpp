#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "core/settings/PluginManifestIterator.h"
#include "temp_folder.h"

namespace {

namespace mfs = boost::filesystem;

enum class EntryKind { File, Folder, LinkToFile, LinkToFolder, DanglingLink };

struct ManifestEntryCase {
    const char* name;
    EntryKind kind;
    bool hasSuffix;
    bool isManifest;
};

const ManifestEntryCase kManifestEntryCases[] = {
    {"a.Agent.plugin", EntryKind::File, true, true},
    {"MY.AGENT.PLUGIN", EntryKind::File, true, true},
    {"mixed.agent.Plugin", EntryKind::File, true, true},
    {"x.Agent.plugin.bak", EntryKind::File, false, false},
    {"Agentplugin", EntryKind::File, false, false},
    {"a.Agent.plug", EntryKind::File, false, false},
    {"notes.txt", EntryKind::File, false, false},
    {"sub.Agent.plugin", EntryKind::Folder, true, false},
    {"linked.Agent.plugin", EntryKind::LinkToFile, true, true},
    {"dirlink.Agent.plugin", EntryKind::LinkToFolder, true, false},
    {"dangling.Agent.plugin", EntryKind::DanglingLink, true, false},
};

void MakeEntry(const zvtest::TempFolder& folder, const ManifestEntryCase& entry) {
    const std::string path = folder.str(entry.name);
    switch (entry.kind) {
        case EntryKind::File:
            zvtest::WriteFile(path, "{}");
            break;
        case EntryKind::Folder:
            mfs::create_directory(path);
            break;
        case EntryKind::LinkToFile:
            zvtest::WriteFile(folder.str("target-file"), "{}");
            ASSERT_EQ(0, ::symlink(folder.str("target-file").c_str(), path.c_str()));
            break;
        case EntryKind::LinkToFolder:
            mfs::create_directory(folder.str("target-folder"));
            ASSERT_EQ(0, ::symlink(folder.str("target-folder").c_str(), path.c_str()));
            break;
        case EntryKind::DanglingLink:
            ASSERT_EQ(0, ::symlink(folder.str("missing").c_str(), path.c_str()));
            break;
    }
}

// The names the scan loop that the agent and the package manager share finds.
std::vector<std::string> ScanManifests(const mfs::path& directory) {
    std::vector<std::string> found;
    mfs::directory_iterator it(directory);
    const mfs::directory_iterator end;
    for (ywCore::PluginManifestIterator::SkipToNextManifest(it); it != end;
         ++it, ywCore::PluginManifestIterator::SkipToNextManifest(it)) {
        found.push_back(it->path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST(PluginManifestIterator, FindsOnlyRegularFilesWithTheSuffixInAnyCase) {
    zvtest::TempFolder folder;
    std::vector<std::string> expected;
    for (const auto& entry : kManifestEntryCases) {
        MakeEntry(folder, entry);
        if (entry.isManifest) expected.push_back(entry.name);
        EXPECT_EQ(entry.hasSuffix, ywCore::PluginManifestIterator::HasManifestSuffix(entry.name))
            << entry.name;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, ScanManifests(folder.path()));
}

TEST(PluginManifestIterator, StaysOnAManifestAndEndsWithoutOne) {
    zvtest::TempFolder folder;
    const mfs::directory_iterator end;

    // Nothing but non-manifests: the iterator reaches the end.
    zvtest::WriteFile(folder.str("x.Agent.plugin.bak"), "{}");
    mfs::create_directory(folder.str("sub.Agent.plugin"));
    mfs::directory_iterator none(folder.path());
    ywCore::PluginManifestIterator::SkipToNextManifest(none);
    EXPECT_TRUE(none == end);
    // At the end it stays there.
    ywCore::PluginManifestIterator::SkipToNextManifest(none);
    EXPECT_TRUE(none == end);

    zvtest::WriteFile(folder.str("only.Agent.plugin"), "{}");
    mfs::directory_iterator it(folder.path());
    ywCore::PluginManifestIterator::SkipToNextManifest(it);
    ASSERT_TRUE(it != end);
    const mfs::path first = it->path();
    EXPECT_EQ("only.Agent.plugin", first.filename().string());
    ywCore::PluginManifestIterator::SkipToNextManifest(it);
    ASSERT_TRUE(it != end);
    EXPECT_EQ(first, it->path());
}

}  // namespace
