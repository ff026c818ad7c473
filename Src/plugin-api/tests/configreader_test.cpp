// The reader of a plug-in's configuration sections.
#include "plugin-api/ConfigReader.h"

#include <gtest/gtest.h>

#include "AsyncRpcCommon/xml/MapXml.h"

namespace {

using Section = zv::agent::ConfigReader::Section;

TEST(PluginConfigReader, SectionChildrenReplaceTheMap) {
    ywAsyncRpcCommon::CMapXml document("configuration");
    document.SetValue("mine", "alpha", "1");
    document.SetValue("mine", "beta", "two");
    document.GetTree().put("configuration.mine.<xmlattr>.protection", "Protect");
    document.GetTree().put("configuration.empty.<xmlattr>.protection", "Protect");
    zv::agent::ConfigReader reader(document);

    Section values{{"old", "x"}};
    EXPECT_TRUE(reader.GetSection("mine", values));
    EXPECT_EQ((Section{{"alpha", "1"}, {"beta", "two"}}), values);

    // A missing section, or one without elements, leaves the map alone.
    for (const char* section : {"missing", "empty"}) {
        Section untouched{{"old", "x"}};
        EXPECT_FALSE(reader.GetSection(section, untouched)) << section;
        EXPECT_EQ((Section{{"old", "x"}}), untouched) << section;
    }

    const auto shared = reader.GetSection("mine");
    ASSERT_TRUE(shared);
    EXPECT_EQ((Section{{"alpha", "1"}, {"beta", "two"}}), *shared);
    const auto none = reader.GetSection("missing");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
