#include "zip/internal/PathText.h"

namespace zvZip {
namespace detail {

utf_string JoinPath(const utf_string& first, const utf_string& second) {
    if (second.empty()) return first;
    if (first.empty() || first.back() == '/' || second.front() == '/') return first + second;
    return first + "/" + second;
}

bool TextBelowFolder(const utf_string& path, const utf_string& base, utf_string& rest) {
    utf_string folder = base;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
    utf_string below = path.substr(folder.size());
    // The match must end at a component boundary: "/" itself, or a "/" next.
    if (!below.empty() && below.front() != '/' && folder.back() != '/') return false;
    const auto start = below.find_first_not_of('/');
    rest = start == utf_string::npos ? utf_string() : below.substr(start);
    return true;
}

}  // namespace detail
}  // namespace zvZip
