#pragma once
// Bounds on what a package request from the server can make the package
// manager hold or walk. The bounds are fixed, not configuration settings;
// only tests lower them.
#include <cstddef>

namespace ywPluginManager {

// The packages (array elements) one request may carry. The dependency walks
// of a request recurse once per package, so an unbounded array could
// exhaust the stack; a request with more elements is refused with
// ywException 27 "Invalid request format, [n] packages exceed the limit of
// [limit]" before any element is read.
constexpr std::size_t kMaxRequestPackages = 1024;

}  // namespace ywPluginManager
