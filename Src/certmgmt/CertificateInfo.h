#pragma once
// The inspected, comparable form of one certificate: the texts by which the
// agent recognises it, its DER bytes, and optionally a private copy of the
// certificate with its key and chain. A pattern is an empty object with some
// of the texts filled in. A value type; one thread at a time.
#include <vector>

#include "certmgmt/CertContext.h"
#include "core/base/types.h"

namespace ywCertMgmt {

class certificateinfo {
public:
    certificateinfo() = default;
    // Initialize with both arguments; its result is dropped.
    certificateinfo(const AutoCertContext_t& context, bool keepCopy);
    // Copies the texts and bytes; a held copy of the context is duplicated.
    certificateinfo(const certificateinfo&) = default;
    certificateinfo& operator=(const certificateinfo&) = default;
    certificateinfo(certificateinfo&&) noexcept = default;
    certificateinfo& operator=(certificateinfo&&) noexcept = default;
    ~certificateinfo() = default;

    // Drops the held context, then fills the texts and bytes from the
    // context's certificate (keeping a duplicate of the whole context when
    // asked). An empty context returns false and leaves the texts as they
    // were; otherwise true when the serial number is not empty.
    bool Initialize(const AutoCertContext_t& context, bool keepCopy);

    // "Subject [..], Issued by [..], Serial [..], Thumbprint [..], Public Key
    // Size [<DER bytes>]".
    utf_string ToString() const;

    // This object is the pattern, `other` the candidate. Equal DER bytes
    // match at once; otherwise thumbprint, serial number and subject are
    // compared where both sides have one (thumbprint and serial number
    // without white space, all without regard to case), and the candidate
    // matches when at least one was compared and all compared ones are
    // equal.
    bool IsMatch(const certificateinfo& other) const;

    // The DER bytes into the file; the writer's result.
    DWORD WriteCERFile(const utf_string& file) const;

    utf_string subject;
    utf_string issuer;
    utf_string serialNumber;
    utf_string thumbprint;
    // The DER encoding of the whole certificate.
    std::vector<unsigned char> publicKey;
    // Empty unless Initialize was asked to keep a copy.
    AutoCertContext_t context;
};

}  // namespace ywCertMgmt
