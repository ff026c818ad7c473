#include "certmgmt/CertificateText.h"

#include <locale>

#include "core/settings/fileutils.h"

namespace ywCertMgmt {

namespace {

utf_string Kept(const utf_string& text, bool dropSpace) {
    if (!dropSpace) return text;
    utf_string kept;
    for (const char c : text) {
        if (!ywCore::IsSpace(static_cast<unsigned char>(c))) kept += c;
    }
    return kept;
}

}  // namespace

bool SameCertificateText(const utf_string& a, const utf_string& b, bool dropSpace) {
    const utf_string left = Kept(a, dropSpace);
    const utf_string right = Kept(b, dropSpace);
    if (left.size() != right.size()) return false;
    const std::locale& classic = std::locale::classic();
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (std::toupper(left[i], classic) != std::toupper(right[i], classic)) return false;
    }
    return true;
}

}  // namespace ywCertMgmt
