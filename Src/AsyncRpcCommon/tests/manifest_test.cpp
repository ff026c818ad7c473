// The exchange manifest's XML form.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "log_capture.h"

namespace {

using namespace ywAsyncRpcCommon;
using Sections = std::pair<bool, bool>;

class Manifest : public zvtest::FreshLogCaptureTest {};

TEST_F(Manifest, EmptyManifestIsWrittenExactlyAndReadsAsAbsent) {
    QueueManifest_t manifest;
    manifest.ver = "1.0";
    const std::string xml = manifest.ToXml();
    EXPECT_EQ(xml,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<rpc>\n"
              "\t<ver>1.0</ver>\n"
              "\t<session/>\n"
              "\t<data/>\n"
              "</rpc>\n");
    QueueManifest_t back;
    EXPECT_EQ(back.FromXml(xml), Sections(false, false));
    EXPECT_EQ(back.ver, "1.0");
    EXPECT_TRUE(back.session.empty());
    EXPECT_TRUE(back.data.empty());
}

TEST_F(Manifest, FullSessionSectionComesInKeyOrderWhateverTheCase) {
    QueueManifest_t manifest;
    manifest.ver = "1.0";
    for (const char* k : {"o_session", "O_POS", "o_errmsg", "o_errcode", "I_SESSION", "i_pos",
                          "i_mem", "i_fname", "i_errmsg", "i_errcode", "I_End"}) {
        manifest.session[k] = "v";
    }
    manifest.data["compressed"] = "gz";
    const std::string xml = manifest.ToXml();
    EXPECT_EQ(xml,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<rpc>\n"
              "\t<ver>1.0</ver>\n"
              "\t<session>\n"
              "\t\t<I_End>v</I_End>\n"
              "\t\t<i_errcode>v</i_errcode>\n"
              "\t\t<i_errmsg>v</i_errmsg>\n"
              "\t\t<i_fname>v</i_fname>\n"
              "\t\t<i_mem>v</i_mem>\n"
              "\t\t<i_pos>v</i_pos>\n"
              "\t\t<I_SESSION>v</I_SESSION>\n"
              "\t\t<o_errcode>v</o_errcode>\n"
              "\t\t<o_errmsg>v</o_errmsg>\n"
              "\t\t<O_POS>v</O_POS>\n"
              "\t\t<o_session>v</o_session>\n"
              "\t</session>\n"
              "\t<data>\n"
              "\t\t<compressed>gz</compressed>\n"
              "\t</data>\n"
              "</rpc>\n");
    QueueManifest_t back;
    EXPECT_EQ(back.FromXml(xml), Sections(true, true));
    EXPECT_EQ(back.session, manifest.session);
    EXPECT_EQ(back.data, manifest.data);
}

TEST_F(Manifest, ReadsTextsAsTheyStand) {
    QueueManifest_t manifest;
    manifest.ver = "1.0";
    manifest.session["i_pos"] = " 12 ";
    manifest.session["i_errmsg"] = "a < b & \"c\"";
    manifest.session["dotted.key"] = "kept flat";
    QueueManifest_t back;
    EXPECT_EQ(back.FromXml(manifest.ToXml()), Sections(true, false));
    EXPECT_EQ(back.session, manifest.session);
}

TEST_F(Manifest, RootAndParseFailures) {
    struct Case {
        const char* text;
        Sections result;
        const char* ver;
    } cases[] = {
        {"<RPC><VER>2.0</VER><Session><i_pos>1</i_pos></Session></RPC>", {true, false}, "2.0"},
        {"<manifest><ver>2.0</ver><session><i_pos>1</i_pos></session></manifest>",
         {false, false},
         "old"},
        {"<rpc><session><i_pos>1</i_pos></session></rpc>", {true, false}, "old"},
        {"<rpc><data a=\"1\"><x>2</x></data></rpc>", {false, true}, "old"},
        {"<rpc><session>", {false, false}, "old"},
        {"", {false, false}, "old"},
        {"plain text", {false, false}, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QueueManifest_t manifest;
        manifest.ver = "old";
        EXPECT_EQ(manifest.FromXml(c.text), c.result);
        EXPECT_EQ(manifest.ver, c.ver);
        if (!c.result.first) {
            EXPECT_TRUE(manifest.session.empty());
        }
    }
    // A parse error is logged by the guard at warning level.
    const auto lines = zvtest::CapturedLog();
    bool warned = false;
    for (const auto& line : lines) warned |= line.level == ywCore::logger::warning;
    EXPECT_TRUE(warned);
}

TEST_F(Manifest, ReadingAddsToTheMaps) {
    QueueManifest_t manifest;
    manifest.session["I_POS"] = "old";
    manifest.session["keep"] = "1";
    EXPECT_EQ(manifest.FromXml("<rpc><session><i_pos>2</i_pos></session></rpc>"),
              Sections(true, false));
    EXPECT_EQ(manifest.session, (param_map_t{{"I_POS", "2"}, {"keep", "1"}}));
}

}  // namespace
