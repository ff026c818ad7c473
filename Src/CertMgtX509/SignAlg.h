#pragma once
// The signature hashes of the certificates the agent makes, and the defaults
// for new certificates. They belong to the certificate settings; they sit
// here, below them, because the OpenSSL routines map them to digests.
namespace ywCertMgmt {

// Values outside 0-3 can arrive from callers; the routines that take one
// check it.
enum SignAlg_t : int {
    SignAlg_SHA1 = 0,
    SignAlg_SHA256 = 1,
    SignAlg_SHA384 = 2,
    SignAlg_SHA512 = 3,
};

// SHA-384.
inline SignAlg_t DefaultSignAlg() noexcept {
    return SignAlg_SHA384;
}

// Bit length of a new RSA key.
inline int DefaultKeySize() noexcept {
    return 3072;
}

}  // namespace ywCertMgmt
