#include "certmgmt/PathNames.h"

namespace ywCertMgmt {

bool IsSinglePathComponent(const utf_string& name, bool allowEmpty) {
    if (name.empty()) return allowEmpty;
    if (name == "." || name == "..") return false;
    for (const char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

}  // namespace ywCertMgmt
