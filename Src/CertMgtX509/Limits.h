#pragma once
// Bounds of the OpenSSL routines of certificate management. They are fixed,
// not configuration settings.

namespace zvCertMgtX509 {

// The smallest RSA key that the generator makes, in bits. Smaller keys are
// refused: they no longer protect anything. Certificates with smaller keys
// or SHA-1 signatures that exist already can still be read.
constexpr int kMinRsaKeyBits = 2048;

}  // namespace zvCertMgtX509
