#pragma once
// Writing a certificate that is already DER-encoded.
#include <functional>
#include <vector>

#include "core/base/types.h"

namespace ywCertMgmt {

class CertificateHelpers {
public:
    // Gives the subject of the certificate being written; asked only to
    // build a failure line that is logged. An empty one stands for an empty
    // subject.
    using SubjectFunc_t = std::function<utf_string()>;

    // Writes exactly the bytes, truncating the file. 0; 14 for no bytes (the
    // file is not touched); errno (77 when 0) when the file cannot be
    // opened; errno (5 when 0) when writing or closing fails.
    static DWORD exportToDERFile(const utf_string& file, const std::vector<unsigned char>& bytes,
                                 const SubjectFunc_t& subject);
};

}  // namespace ywCertMgmt
