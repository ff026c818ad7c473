#pragma once
// How certificate texts (thumbprints, serial numbers, subjects, issuers) are
// compared when certificates are matched.
#include "core/base/types.h"

namespace ywCertMgmt {

// Equal without regard to case (C locale); with `dropSpace`, white space
// does not count on either side.
bool SameCertificateText(const utf_string& a, const utf_string& b, bool dropSpace);

}  // namespace ywCertMgmt
