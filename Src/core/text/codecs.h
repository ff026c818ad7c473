#pragma once
// Base64, hexadecimal and UTF conversions. Stateless; any thread.
//
// UTF-16 travels in byte vectors, each unit low byte first. The UTF
// conversions are strict: malformed input throws
// boost::locale::conv::conversion_error ("Conversion failed").
#include <cstddef>
#include <string>
#include <vector>

#include "core/base/types.h"

namespace ywCore {

// Base64 (standard alphabet, "=" padding); with line breaks, a "\n" after
// every 72 characters when more follow.
std::string Base64Encode(const unsigned char* data, std::size_t length, bool insertLineBreaks);
std::string Base64Encode(const std::vector<unsigned char>& data, bool insertLineBreaks);
std::wstring Base64EncodeToWide(const std::vector<unsigned char>& data, bool insertLineBreaks);
// Every "=" in `text` becomes "A". White space between characters is
// skipped; a character outside the alphabet, trailing white space or 4k + 1
// characters throw boost::archive::iterators::dataflow_exception.
std::vector<unsigned char> Base64DecodeInPlace(std::string& text);
std::vector<unsigned char> Base64Decode(const std::string& text);
std::vector<unsigned char> Base64Decode(const std::wstring& text);

// Two digits per byte; optional upper case and one space between bytes.
std::string BytesToHexString(const unsigned char* data, std::size_t length, bool upperCase,
                             bool separator);
std::string BytesToHexString(const std::string& data, bool upperCase, bool separator);
std::string BytesToHexString(const char* text, bool upperCase, bool separator);
// Spaces are removed, then pairs are read; a last single character is
// ignored and a pair that is no hex number gives 0. Never fails.
void HexStringToBytes(const std::string& hex, std::vector<unsigned char>& bytes);
// The bytes as text, one final zero byte left out.
std::string BytesToString(const std::vector<unsigned char>& bytes);
std::string HexStringToString(const std::string& hex);
// Hex text of the UTF-16 little-endian bytes of the wide text, and back.
std::wstring WideToHexString(const std::wstring& text, bool upperCase, bool separator);
std::wstring WideToHexString(const wchar_t* text, bool upperCase, bool separator);
std::wstring HexStringToWide(const std::wstring& hex);

// The byte-filling conversions read their input up to its terminating zero
// (the length is not used), empty `bytes` first and return the bytes written.
std::size_t Utf16ToBytes(const char16_t* text, std::size_t length,
                         std::vector<unsigned char>& bytes);
// Units from byte pairs; an odd last byte is ignored.
std::u16string BytesToUtf16(const std::vector<unsigned char>& bytes);
std::string Utf16BytesToUtf8(const std::vector<unsigned char>& bytes);
std::size_t WideToUtf16Bytes(const wchar_t* text, std::size_t length,
                             std::vector<unsigned char>& bytes);
std::size_t Utf8ToUtf16Bytes(const utf_char* text, std::size_t length,
                             std::vector<unsigned char>& bytes);
std::wstring Utf16BytesToWide(const std::vector<unsigned char>& bytes);

}  // namespace ywCore
