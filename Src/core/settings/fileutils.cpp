#include "core/settings/fileutils.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace ywCore {

namespace detail {

utf_string GetUserNameOfUid(uid_t uid) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr) {
        // getpwuid_r reports its error as the result; 0 means "no entry".
        const int code = rc;
        throw ywException(static_cast<DWORD>(code), "Failed to query user name. Error [" +
                                                        std::to_string(code) + "] - (" +
                                                        std::strerror(code) + ").");
    }
    return utf_string(found->pw_name);
}

}  // namespace detail

utf_string GetUserName() {
    return detail::GetUserNameOfUid(geteuid());
}

void Copy_File(const utf_char* source, const utf_char* target, bool fail_if_exists,
               const utf_char* caller) {
    const utf_string from = source ? source : "";
    const utf_string to = target ? target : "";
    boost::system::error_code ec;
    boost::filesystem::copy_file(from, to,
                                 fail_if_exists
                                     ? boost::filesystem::copy_options::none
                                     : boost::filesystem::copy_options::overwrite_existing,
                                 ec);
    if (!ec) return;

    std::ostringstream text;
    text << "failed to copy from file [" << from << "] to file [" << to << "], error [0x"
         << std::hex << ec.value() << std::dec << "] : " << ec.category().name() << ':'
         << ec.value();
    const utf_string message = text.str();
    if (logger::instance()->is_level_enabled(logger::error)) {
        // The line reads as if the caller had logged it.
        log_ostream(logger::error, false).self()
            << (caller ? caller
                       : "void ywCore::Copy_File(const utf_char*, const utf_char*, bool, const "
                         "utf_char*)")
            << " - " << message;
    }
    throw w32_exception(message, static_cast<DWORD>(ec.value()));
}

bool IsSameFile(const utf_string& first, const utf_string& second) {
    struct stat a {};
    struct stat b {};
    return ::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

DWORD ResetAttributesAndDeleteFile(const utf_char* path, bool resetAttributes) {
    const utf_string name = path ? path : "";
    YW_LOG_VERBOSE << "File name [" << name << "], resetAttributes flag ["
                   << (resetAttributes ? 1 : 0) << "]";
    boost::system::error_code ec;
    boost::filesystem::remove(name, ec);
    if (ec) {
        YW_LOG_WARN << "boost::filesystem::remove call failed for file [" << name
                    << "] with error [" << ec.message() << "]";
        return static_cast<DWORD>(ec.value());
    }
    return 0;
}

utf_string GetComputerName(bool throwOnError) {
    char buffer[1024] = {};
    if (gethostname(buffer, sizeof(buffer) - 1) == 0) return utf_string(buffer);
    const int code = errno;
    const utf_string message = utf_string("failed, error [") + std::strerror(code) + "]";
    YW_LOG_ERROR << message;
    if (throwOnError) throw ywException(static_cast<DWORD>(code), message);
    return utf_string();
}

bool IsSpace(int c) noexcept {
    // isspace is defined for EOF and unsigned-char values only; a plain char
    // that came in sign-extended is taken as the byte it is.
    if (c == EOF || c < SCHAR_MIN || c > UCHAR_MAX) return false;
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace ywCore
