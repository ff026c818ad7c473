#pragma once
// Error codes and UUIDs as text, and other small text helpers used across
// the system.
#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <system_error>

#include "core/base/types.h"

// Callers that pass a Boost error code have its definition already.
namespace boost {
namespace system {
class error_code;
}  // namespace system
}  // namespace boost

namespace zv {

// "errorcode:<value>, category:<name>, message:"<text>"", the text on one
// line; with a non-empty prefix the result starts with the prefix and "; ".
utf_string FormatErrorCodeMessage(const std::error_code& code);
utf_string FormatErrorCodeMessage(const boost::system::error_code& code);
utf_string FormatErrorCodeMessage(const utf_string& prefix, const std::error_code& code);
utf_string FormatErrorCodeMessage(const utf_string& prefix, const boost::system::error_code& code);

// errno of the calling thread in the system category.
std::error_code GetLastErrorCode();
void ClearLastError();

namespace uuid {

using uuid_t = boost::uuids::uuid;

// A new random (version 4) UUID from the operating system's random source;
// throws boost::uuids::entropy_error when no random bytes can be had.
uuid_t Generate();
// 36 characters, lower-case hexadecimal digits in groups of 8-4-4-4-12.
utf_string ToText(const uuid_t& id);
// The same text under the name the job records use.
utf_string to_string(const uuid_t& id);
// Reads a UUID text as Boost's string generator does: hexadecimal digits in
// either case, optionally in braces, with all four dashes or none; anything
// else, the empty text included, throws std::runtime_error
// "invalid uuid string".
uuid_t FromText(const utf_string& text);
bool IsNil(const uuid_t& id);
// True for the empty text and for the nil UUID's text exactly.
bool IsNilText(const utf_string& text);

}  // namespace uuid

// "first>second" cut to max_length characters: the first text is shortened
// first, down to three characters, then the second. At least three
// characters of each text (or all of a shorter one) are always kept, so the
// result may be longer than max_length.
utf_string JoinTruncated(const utf_string& first, const utf_string& second, std::size_t max_length);

// Naming hooks of worker threads; they have no effect.
void SetCurrentThreadName(const utf_string& thread_name);
void SetCurrentThreadName(const utf_string& thread_name, const utf_string& work_name);

}  // namespace zv
