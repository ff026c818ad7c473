#pragma once
// Finding certificates in a store and deleting their files. A store is read
// one level deep; every regular file (links followed) is loaded as a PEM
// certificate file, and a comparer decides which certificates are wanted.
// A file that does not load is logged and skipped; a store that cannot be
// listed throws the file-system error (an invalid store name w32_exception
// 22).
#include <cstddef>
#include <list>

#include "certmgmt/CertificateInfo.h"
#include "core/base/types.h"
#include "core/security/securestring.h"

namespace ywCertMgmt {

class ICertificateComparer {
public:
    virtual ~ICertificateComparer() = default;
    virtual bool IsMatch(const certificateinfo& candidate) const = 0;
};

class MatchAll : public ICertificateComparer {
public:
    bool IsMatch(const certificateinfo& candidate) const override;
};

// The criteria's IsMatch on the candidate, on a copy of the criteria.
class CertificateInfoComparer : public ICertificateComparer {
public:
    explicit CertificateInfoComparer(const certificateinfo& criteria) : m_criteria(criteria) {}
    bool IsMatch(const certificateinfo& candidate) const override;

private:
    certificateinfo m_criteria;
};

// The same on the caller's criteria, which must outlive the comparer.
class RefCertificateInfoComparer : public ICertificateComparer {
public:
    explicit RefCertificateInfoComparer(const certificateinfo& criteria) : m_criteria(criteria) {}
    bool IsMatch(const certificateinfo& candidate) const override;

private:
    const certificateinfo& m_criteria;
};

// The candidate's subject equals the text without regard to case.
class CertificateSubjectComparer : public ICertificateComparer {
public:
    explicit CertificateSubjectComparer(const utf_string& subject) : m_subject(subject) {}
    bool IsMatch(const certificateinfo& candidate) const override;

private:
    utf_string m_subject;
};

// One thread at a time: a walk deciphers and wipes the password.
class certificateenumerator {
public:
    using list_t = std::list<certificateinfo>;

    // Appends a record of every matching certificate, in listing order.
    void enumerate(const utf_string& store, list_t& certificates,
                   const ICertificateComparer& comparer, DWORD flags);
    void enumerateall(const utf_string& store, list_t& certificates, DWORD flags);
    // Removes the files of the matching certificates (a link itself, not its
    // target); the number removed.
    std::size_t deletecertificatefromstore(const utf_string& store,
                                           const ICertificateComparer& comparer, DWORD flags);
    std::size_t deletecertificate(const utf_string& store, const certificateinfo& criteria,
                                  DWORD flags);
    std::size_t deletecertificatebysubject(const utf_string& store, const utf_string& subject,
                                           DWORD flags);

    // Whether each record keeps its own copy of certificate, key and chain.
    bool keep = false;
    // The password of the PEM files; empty for files without an encrypted key.
    ywCore::securestring password;
};

}  // namespace ywCertMgmt
