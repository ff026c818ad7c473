#pragma once
// Names that come from outside (a peer's data and attachment names,
// certificate subjects, store names, archive entries) and end up in paths.
#include "core/base/ControlCharacters.h"
#include "core/base/types.h"

namespace ywCore {

// True when the name is one path component: no "/", not "." or "..", no NUL
// and no control character. The empty name is accepted only when
// `allowEmpty` is set (an empty store means the base folder itself).
bool IsSinglePathComponent(const utf_string& name, bool allowEmpty);

}  // namespace ywCore
