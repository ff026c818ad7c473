#include <gtest/gtest.h>

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <string>
#include <vector>

#include "core/text/codecs.h"

namespace {

using Bytes = std::vector<unsigned char>;
using boost::archive::iterators::dataflow_exception;

const char* const kNotInCharSet = "attempt to decode a value not in base64 char set";

Bytes BytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes Sequence(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    return bytes;
}

TEST(Base64Encode, StandardVectorsWithPadding) {
    const struct {
        Bytes input;
        const char* expected;
    } cases[] = {
        {BytesOf(""), ""},
        {BytesOf("f"), "Zg=="},
        {BytesOf("fo"), "Zm8="},
        {BytesOf("foo"), "Zm9v"},
        {BytesOf("foob"), "Zm9vYg=="},
        {BytesOf("fooba"), "Zm9vYmE="},
        {BytesOf("foobar"), "Zm9vYmFy"},
        {Bytes{0xFB, 0xFF}, "+/8="},
        {Bytes{0x00}, "AA=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ywCore::Base64Encode(c.input, false), c.expected);
        EXPECT_EQ(ywCore::Base64Encode(c.input.data(), c.input.size(), true), c.expected);
    }
}

TEST(Base64Encode, LineBreakOnlyBetweenCharactersEvery72) {
    const std::string exact = ywCore::Base64Encode(Sequence(54), true);
    EXPECT_EQ(exact.size(), 72u);
    EXPECT_EQ(exact.find('\n'), std::string::npos);

    const std::string wrapped = ywCore::Base64Encode(Sequence(55), true);
    ASSERT_EQ(wrapped.size(), 72u + 1 + 2 + 2);
    EXPECT_EQ(wrapped[72], '\n');
    EXPECT_EQ(wrapped.substr(0, 72), exact);
    EXPECT_EQ(wrapped.substr(75), "==");
    EXPECT_EQ(wrapped.find('\r'), std::string::npos);

    // Two full lines: one break between them, none at the end.
    const std::string two = ywCore::Base64Encode(Sequence(108), true);
    ASSERT_EQ(two.size(), 145u);
    EXPECT_EQ(two[72], '\n');
    EXPECT_EQ(two.find('\n', 73), std::string::npos);

    // Without the flag the same bytes make one line.
    EXPECT_EQ(ywCore::Base64Encode(Sequence(55), false).find('\n'), std::string::npos);
}

TEST(Base64Encode, WideFormHasTheSameCharacters) {
    const Bytes data = Sequence(55);
    const std::string narrow = ywCore::Base64Encode(data, true);
    EXPECT_EQ(ywCore::Base64EncodeToWide(data, true), std::wstring(narrow.begin(), narrow.end()));
}

TEST(Base64Decode, AcceptedTexts) {
    const struct {
        const char* text;
        Bytes expected;
    } cases[] = {
        {"", {}},
        {"QUJD", BytesOf("ABC")},
        {"QUI", BytesOf("AB")},  // 4k + 3 characters, no pad
        {"QUI=", BytesOf("AB")},
        {"QQ", BytesOf("A")},  // 4k + 2 characters, no pad
        {"QQ==", BytesOf("A")},
        {"QUJDRA", BytesOf("ABCD")},
        {"Zm9v\r\n YmFy", BytesOf("foobar")},  // white space between characters
        {" \tQUJD", BytesOf("ABC")},
        {"+/8=", Bytes{0xFB, 0xFF}},
        // Every pad counts, wherever it stands.
        {"QQ==QUJD", Bytes{0x41, 0x00, 0x00, 0x41}},
        // More pads than bytes leave nothing rather than reaching before the start.
        {"====", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ywCore::Base64Decode(std::string(c.text)), c.expected) << c.text;
    }
}

TEST(Base64Decode, RejectedTextsThrowTheDataFlowError) {
    const char* const cases[] = {
        "QUJDR",   // 4k + 1 characters
        "Q",       //
        "QUJD\n",  // trailing white space
        "QUJD ",   //
        "QU*D",    // outside the alphabet
        "QUJD-_",  // the URL-safe alphabet is not accepted
    };
    for (const char* text : cases) {
        try {
            ywCore::Base64Decode(std::string(text));
            ADD_FAILURE() << "no error for [" << text << "]";
        } catch (const dataflow_exception& e) {
            EXPECT_STREQ(e.what(), kNotInCharSet) << text;
        }
    }
}

TEST(Base64Decode, WrappedEncodingRoundTripsButNotWithTrailingLineFeed) {
    const Bytes data = Sequence(55);
    const std::string wrapped = ywCore::Base64Encode(data, true);
    EXPECT_EQ(ywCore::Base64Decode(wrapped), data);
    EXPECT_THROW(ywCore::Base64Decode(wrapped + "\n"), dataflow_exception);

    for (std::size_t n : {1u, 2u, 3u, 53u, 54u, 200u}) {
        EXPECT_EQ(ywCore::Base64Decode(ywCore::Base64Encode(Sequence(n), true)), Sequence(n)) << n;
    }
}

TEST(Base64Decode, InPlaceFormTurnsPadsIntoA) {
    std::string text = "QQ==";
    EXPECT_EQ(ywCore::Base64DecodeInPlace(text), BytesOf("A"));
    EXPECT_EQ(text, "QQAA");

    const std::string constant = "QQ==";
    ywCore::Base64Decode(constant);
    EXPECT_EQ(constant, "QQ==");
}

TEST(Base64Decode, WideTextIsReadUpToItsFirstZero) {
    EXPECT_EQ(ywCore::Base64Decode(std::wstring(L"QUJD")), BytesOf("ABC"));
    EXPECT_EQ(ywCore::Base64Decode(std::wstring(L"QUJD\0QQ==", 9)), BytesOf("ABC"));
    EXPECT_THROW(ywCore::Base64Decode(std::wstring(L"QU\u00e9D")), dataflow_exception);
}

}  // namespace
