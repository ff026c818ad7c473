#pragma once
// Names that come from outside (certificate subjects, store names) and are
// joined under a base folder as one path component.
#include "core/base/types.h"

namespace ywCertMgmt {

// True when the name is one path component: no "/", not "." or "..", no NUL
// and no control character. The empty name is accepted only when
// `allowEmpty` is set (an empty store means the base folder itself).
bool IsSinglePathComponent(const utf_string& name, bool allowEmpty);

}  // namespace ywCertMgmt
