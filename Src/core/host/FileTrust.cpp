#include "core/host/FileTrust.h"

#include <unistd.h>

#include <sstream>

namespace ywCore {

bool IsTrustedOwnerAndMode(const struct stat& info) {
    const bool owner = info.st_uid == 0 || info.st_uid == ::geteuid();
    return owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

utf_string OctalMode(mode_t mode) {
    std::ostringstream text;
    text << std::oct << (mode & 07777);
    return text.str();
}

}  // namespace ywCore
