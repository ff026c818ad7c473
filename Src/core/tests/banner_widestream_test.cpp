// Narrow UTF-8 text written to wide streams.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/text/WideStream.h"
#include "log_capture.h"

namespace {

using ywCore::operator<<;

class WideStreamTest : public zvtest::FreshLogCaptureTest {};

TEST_F(WideStreamTest, Utf8TextIsWrittenAsWideCharacters) {
    const struct {
        std::string text;
        std::wstring wide;
    } cases[] = {
        {"", L""},
        {"plain", L"plain"},
        {"gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC",
         L"gr\u00FC\u00DFe \u20AC"},
        {"\xF0\x9F\x98\x80", L"\U0001F600"},
    };
    for (const auto& c : cases) {
        std::wostringstream fromString;
        fromString << c.text << L"|";
        EXPECT_EQ(fromString.str(), c.wide + L"|") << c.text;
        std::wostringstream fromPointer;
        fromPointer << c.text.c_str() << L"|";
        EXPECT_EQ(fromPointer.str(), c.wide + L"|") << c.text;
    }
    EXPECT_TRUE(zvtest::TakeLog().empty());
}

TEST_F(WideStreamTest, InvalidUtf8IsReplacedByAMarkerAndReported) {
    const std::string bad = "ok \xFF\xFE end";
    std::wostringstream fromString;
    fromString << bad;
    EXPECT_EQ(fromString.str(), L"[failed to convert 'string' to 'wstring']");
    std::wostringstream fromPointer;
    fromPointer << bad.c_str();
    EXPECT_EQ(fromPointer.str(), L"[failed to convert 'const char*' to 'wstring']");

    const auto lines = zvtest::TakeLog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].text.find("File: Src/ywcore/log_stream, Line: 19"), std::string::npos)
        << lines[0].text;
    EXPECT_NE(lines[1].text.find("File: Src/ywcore/log_stream, Line: 34"), std::string::npos)
        << lines[1].text;
}

}  // namespace
