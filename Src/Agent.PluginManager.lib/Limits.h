#pragma once
// Bounds on what a package request from the server can make the package
// manager hold or walk. The bounds are fixed, not configuration settings;
// only tests lower them.
#include <cstddef>
#include <cstdint>

namespace ywPluginManager {

// The packages (array elements) one request may carry. The dependency walks
// of a request recurse once per package, so an unbounded array could
// exhaust the stack; a request with more elements is refused with
// ywException 27 "Invalid request format, [n] packages exceed the limit of
// [limit]" before any element is read.
constexpr std::size_t kMaxRequestPackages = 1024;

// The bytes of one manifest file that a request reads into memory. A larger
// file in the plug-ins folder is skipped with a warning ("manifest [path] of
// [n] bytes exceeds the limit of [limit] bytes"), like any manifest that
// cannot be read.
constexpr std::uint64_t kMaxManifestBytes = 256ULL * 1024 * 1024;

// The bytes of a request's text that an error text quotes ("Invalid request
// format, expected Json object: " and the text). A longer text is quoted up
// to that many bytes, cut before a UTF-8 sequence, followed by "...", so a
// malformed large request is not copied again into the error and the
// reply.
constexpr std::size_t kMaxQuotedRequestBytes = 64 * 1024;

}  // namespace ywPluginManager
