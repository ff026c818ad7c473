#pragma once
// Paths as text, the way archive entry names are formed and resolved.
#include "core/base/types.h"

namespace zvZip {
namespace detail {

// Appends `second` to `first`, with a "/" between them only when `second` is
// not empty and does not begin with "/", and `first` is not empty and does
// not end with "/". A `second` that begins with "/" is thus appended as it
// is, below `first`.
utf_string JoinPath(const utf_string& first, const utf_string& second);

// The rest of `path` below the folder `base`, without its leading
// separators, when `base` is `path` itself or one of its leading folders,
// compared whole component by whole component ("/data/logs" is no folder of
// "/data/logs2/a.log"); trailing separators of `base` do not count. False
// when `path` does not lie below `base`.
bool TextBelowFolder(const utf_string& path, const utf_string& base, utf_string& rest);

}  // namespace detail
}  // namespace zvZip
