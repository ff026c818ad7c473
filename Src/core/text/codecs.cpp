#include "core/text/codecs.h"

#include <algorithm>
#include <boost/algorithm/hex.hpp>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/insert_linebreaks.hpp>
#include <boost/archive/iterators/remove_whitespace.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <cstdint>
#include <iterator>
#include <sstream>

namespace ywCore {

namespace {

namespace bai = boost::archive::iterators;
namespace conv = boost::locale::conv;

using Base64Chars = bai::base64_from_binary<bai::transform_width<const unsigned char*, 6, 8>>;
constexpr std::size_t kBase64LineLength = 72;
using WrappedBase64Chars = bai::insert_linebreaks<Base64Chars, kBase64LineLength>;
using Base64Bytes =
    bai::transform_width<bai::binary_from_base64<bai::remove_whitespace<const char*>>, 8, 6>;

}  // namespace

std::string Base64Encode(const unsigned char* data, std::size_t length, bool insertLineBreaks) {
    std::string text;
    if (length == 0) return text;
    // Written into its final size: assigning the range would build it in a
    // string of its own, grown by doubling, and copy it over.
    const std::size_t chars = length / 3 * 4 + (length % 3 == 0 ? 0 : length % 3 + 1);
    text.reserve(chars + (insertLineBreaks ? chars / kBase64LineLength : 0) + 2);
    if (insertLineBreaks) {
        std::copy(WrappedBase64Chars(Base64Chars(data)),
                  WrappedBase64Chars(Base64Chars(data + length)), std::back_inserter(text));
    } else {
        std::copy(Base64Chars(data), Base64Chars(data + length), std::back_inserter(text));
    }
    // The pad goes straight after the last character, with no line-break test.
    text.append((3 - length % 3) % 3, '=');
    return text;
}

std::string Base64Encode(const std::vector<unsigned char>& data, bool insertLineBreaks) {
    return Base64Encode(data.data(), data.size(), insertLineBreaks);
}

std::wstring Base64EncodeToWide(const std::vector<unsigned char>& data, bool insertLineBreaks) {
    const std::string text = Base64Encode(data, insertLineBreaks);
    return std::wstring(text.begin(), text.end());
}

std::vector<unsigned char> Base64DecodeInPlace(std::string& text) {
    // A pad stands for six zero bits; as many bytes as there were pads come
    // off the end afterwards.
    std::size_t pads = 0;
    for (char& c : text) {
        if (c == '=') {
            c = 'A';
            ++pads;
        }
    }
    // The decoder tests for the end only after each completed byte; a byte
    // that needs one more character reads the terminating zero of the text,
    // which is outside the alphabet and throws.
    const char* begin = text.c_str();
    std::vector<unsigned char> bytes(Base64Bytes(begin), Base64Bytes(begin + text.size()));
    bytes.resize(bytes.size() - std::min(pads, bytes.size()));
    return bytes;
}

std::vector<unsigned char> Base64Decode(const std::string& text) {
    std::string copy = text;
    return Base64DecodeInPlace(copy);
}

std::vector<unsigned char> Base64Decode(const std::wstring& text) {
    std::string narrow = conv::utf_to_utf<char>(text.c_str(), conv::stop);
    return Base64DecodeInPlace(narrow);
}

std::string BytesToHexString(const unsigned char* data, std::size_t length, bool upperCase,
                             bool separator) {
    std::string text;
    text.reserve(length * (separator ? 3 : 2));
    for (std::size_t i = 0; i < length; ++i) {
        if (separator && i != 0) text.push_back(' ');
        boost::algorithm::hex_lower(data + i, data + i + 1, std::back_inserter(text));
    }
    if (upperCase) boost::algorithm::to_upper(text, std::locale::classic());
    return text;
}

std::string BytesToHexString(const std::string& data, bool upperCase, bool separator) {
    return BytesToHexString(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                            upperCase, separator);
}

std::string BytesToHexString(const char* text, bool upperCase, bool separator) {
    return BytesToHexString(std::string(text), upperCase, separator);
}

void HexStringToBytes(const std::string& hex, std::vector<unsigned char>& bytes) {
    bytes.clear();
    std::string digits = hex;
    digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
    bytes.reserve(digits.size() / 2);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        // Stream extraction reads as far as the digits go; a pair that holds
        // no number leaves 0.
        std::istringstream pair(digits.substr(i, 2));
        std::uint32_t value = 0;
        pair >> std::hex >> value;
        bytes.push_back(static_cast<unsigned char>(value & 0xFF));
    }
}

std::string BytesToString(const std::vector<unsigned char>& bytes) {
    if (bytes.empty()) return std::string();
    std::size_t length = bytes.size();
    if (bytes.back() == 0) --length;
    return std::string(reinterpret_cast<const char*>(bytes.data()), length);
}

std::string HexStringToString(const std::string& hex) {
    std::vector<unsigned char> bytes;
    HexStringToBytes(hex, bytes);
    return BytesToString(bytes);
}

std::wstring WideToHexString(const std::wstring& text, bool upperCase, bool separator) {
    return WideToHexString(text.c_str(), upperCase, separator);
}

std::wstring WideToHexString(const wchar_t* text, bool upperCase, bool separator) {
    std::vector<unsigned char> bytes;
    WideToUtf16Bytes(text, 0, bytes);
    const std::string hex = BytesToHexString(bytes.data(), bytes.size(), upperCase, separator);
    return std::wstring(hex.begin(), hex.end());
}

std::wstring HexStringToWide(const std::wstring& hex) {
    std::vector<unsigned char> bytes;
    HexStringToBytes(conv::utf_to_utf<char>(hex, conv::stop), bytes);
    return Utf16BytesToWide(bytes);
}

std::size_t Utf16ToBytes(const char16_t* text, std::size_t /*length*/,
                         std::vector<unsigned char>& bytes) {
    bytes.clear();
    const std::u16string units(text);
    bytes.reserve(units.size() * 2);
    for (const char16_t unit : units) {
        bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
        bytes.push_back(static_cast<unsigned char>((unit >> 8) & 0xFF));
    }
    return bytes.size();
}

std::u16string BytesToUtf16(const std::vector<unsigned char>& bytes) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return units;
}

std::string Utf16BytesToUtf8(const std::vector<unsigned char>& bytes) {
    return conv::utf_to_utf<char>(BytesToUtf16(bytes), conv::stop);
}

std::size_t WideToUtf16Bytes(const wchar_t* text, std::size_t length,
                             std::vector<unsigned char>& bytes) {
    const std::u16string units = conv::utf_to_utf<char16_t>(text, conv::stop);
    return Utf16ToBytes(units.c_str(), length, bytes);
}

std::size_t Utf8ToUtf16Bytes(const utf_char* text, std::size_t length,
                             std::vector<unsigned char>& bytes) {
    const std::u16string units = conv::utf_to_utf<char16_t>(text, conv::stop);
    return Utf16ToBytes(units.c_str(), length, bytes);
}

std::wstring Utf16BytesToWide(const std::vector<unsigned char>& bytes) {
    return conv::utf_to_utf<wchar_t>(BytesToUtf16(bytes), conv::stop);
}

}  // namespace ywCore
