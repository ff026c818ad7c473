#include "certmgmt/CertificateEnumerator.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <functional>
#include <locale>
#include <sstream>

#include "certmgmt/CertSystemStore.h"
#include "certmgmt/CertificateContext.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

namespace ywCertMgmt {

namespace {

namespace fs = boost::filesystem;

// The quoted form of a path: between double quotes, with '&' before every
// '"' and '&' inside.
utf_string QuotedPath(const fs::path& path) {
    std::ostringstream text;
    text << path;
    return text.str();
}

// Wipes the clear text of the password however the walk ends.
class WipeOnExit {
public:
    explicit WipeOnExit(ywCore::securestring& password) noexcept : m_password(password) {}
    ~WipeOnExit() { m_password.wipe(); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    ywCore::securestring& m_password;
};

// Lists the store and hands every certificate file that loads, with its
// record, to `action`. A failure for one file is logged and the walk goes on.
void Walk(const utf_string& store, ywCore::securestring& password, bool keep, int line,
          const std::function<void(const fs::path&, const certificateinfo&)>& action) {
    se_exception_initializer guard;
    const fs::path folder = CertSystemStore::StorePath(store, true, 0);
    WipeOnExit wipe(password);
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        const fs::path& path = it->path();
        boost::system::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        if (ec || !fs::is_regular_file(status)) continue;
        YW_LOG_VERBOSE << "attempting to read file [" << QuotedPath(path) << "], status ["
                       << static_cast<unsigned>(status.permissions()) << "]";
        try {
            const CertificateContext context =
                CertificateContext::LoadFromPEMFile(path.string(), password.c_str());
            const certificateinfo record(context.GetCertContext(), keep);
            action(path, record);
        } catch (...) {
            guard.HandleCurrentException("Src/ywcertmgmt/ywenumeratecertificates", line);
            YW_LOG_ERROR << "exception, message [" << guard.get_exception_info(0).message << "]";
        }
    }
}

}  // namespace

bool MatchAll::IsMatch(const certificateinfo&) const {
    return true;
}

bool CertificateInfoComparer::IsMatch(const certificateinfo& candidate) const {
    return m_criteria.IsMatch(candidate);
}

bool RefCertificateInfoComparer::IsMatch(const certificateinfo& candidate) const {
    return m_criteria.IsMatch(candidate);
}

bool CertificateSubjectComparer::IsMatch(const certificateinfo& candidate) const {
    const utf_string& theirs = candidate.subject;
    if (theirs.size() != m_subject.size()) return false;
    const std::locale locale;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
        if (std::toupper(theirs[i], locale) != std::toupper(m_subject[i], locale)) return false;
    }
    return true;
}

void certificateenumerator::enumerate(const utf_string& store, list_t& certificates,
                                      const ICertificateComparer& comparer, DWORD /*flags*/) {
    Walk(store, password, keep, 96, [&](const fs::path&, const certificateinfo& record) {
        if (comparer.IsMatch(record)) certificates.push_back(record);
    });
}

void certificateenumerator::enumerateall(const utf_string& store, list_t& certificates,
                                         DWORD flags) {
    enumerate(store, certificates, MatchAll(), flags);
}

std::size_t certificateenumerator::deletecertificatefromstore(const utf_string& store,
                                                              const ICertificateComparer& comparer,
                                                              DWORD /*flags*/) {
    std::size_t removed = 0;
    Walk(store, password, keep, 237, [&](const fs::path& path, const certificateinfo& record) {
        if (!comparer.IsMatch(record)) return;
        boost::system::error_code ec;
        // A link goes itself; its target stays.
        if (fs::remove(path, ec)) ++removed;
        if (ec) {
            YW_LOG_ERROR << "error while attempting to delete file [" << QuotedPath(path)
                         << "], message [" << ec.message() << "]";
        } else {
            YW_LOG_INFO << "deleted certificate in store [" << path.parent_path().string()
                        << "], current cert name is [" << record.subject << "], serial number ["
                        << record.serialNumber << "]";
        }
    });
    return removed;
}

std::size_t certificateenumerator::deletecertificate(const utf_string& store,
                                                     const certificateinfo& criteria, DWORD flags) {
    return deletecertificatefromstore(store, RefCertificateInfoComparer(criteria), flags);
}

std::size_t certificateenumerator::deletecertificatebysubject(const utf_string& store,
                                                              const utf_string& subject,
                                                              DWORD flags) {
    return deletecertificatefromstore(store, CertificateSubjectComparer(subject), flags);
}

}  // namespace ywCertMgmt
