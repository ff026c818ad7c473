#include "certmgmt/CertificateHelpers.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/host/UniqueFd.h"
#include "core/logging/logsite.h"

namespace ywCertMgmt {

namespace {

constexpr DWORD kNoData = 14;
constexpr DWORD kOpenFailed = 77;
constexpr DWORD kWriteFailed = 5;

utf_string SubjectOf(const CertificateHelpers::SubjectFunc_t& subject) {
    return subject ? subject() : utf_string();
}

DWORD ErrnoOr(DWORD fallback) {
    return errno != 0 ? static_cast<DWORD>(errno) : fallback;
}

}  // namespace

DWORD CertificateHelpers::exportToDERFile(const utf_string& file,
                                          const std::vector<unsigned char>& bytes,
                                          const SubjectFunc_t& subject) {
    if (bytes.empty()) {
        YW_LOG_ERROR << "no data [" << file << "] failed for [" << SubjectOf(subject)
                     << "]. Error Code: " << kNoData;
        return kNoData;
    }
    errno = 0;
    ywCore::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) {
        const DWORD result = ErrnoOr(kOpenFailed);
        YW_LOG_ERROR << "open [" << file << "] failed for [" << SubjectOf(subject)
                     << "]. Error Code: " << result;
        return result;
    }
    DWORD result = 0;
    const unsigned char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0 && result == 0) {
        errno = 0;
        const ssize_t written = ::write(fd.get(), data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            result = ErrnoOr(kWriteFailed);
        } else {
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }
    if (result == 0) {
        errno = 0;
        if (fd.close() != 0) result = ErrnoOr(kWriteFailed);
    }
    if (result != 0) {
        YW_LOG_ERROR << "write [" << file << "] failed for [" << SubjectOf(subject)
                     << "]. Error Code: " << result;
    }
    return result;
}

}  // namespace ywCertMgmt
