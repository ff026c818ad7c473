#pragma once
// Random values: spreads of time intervals and random secrets.
#include <cstddef>
#include <cstdint>

#include "core/base/singleton.h"
#include "core/base/types.h"
#include "core/security/securestring.h"

namespace ywCore {

// Reads 64-bit values from "/dev/urandom". For spreading time-outs only: when
// the device fails, GetRandom falls back to rand(), so it must never feed a
// secret (the secret generators below read the system's source themselves).
class CryptoRandom : public singleton<CryptoRandom> {
public:
    virtual ~CryptoRandom();

    static std::uint64_t GetRandom();
    // 0, the open status when it is not 0, or 5 for a short or failed read.
    std::int64_t ReadBytes(std::size_t length, void* buffer);
    std::int64_t GetStatus() const { return m_status; }
    void Close();

protected:
    CryptoRandom();
    friend class singleton<CryptoRandom>;

private:
    int m_fd = -1;
    std::int64_t m_status = 0;
};

// 0 for 0; n-1..n+1 for 1..5; n - n/4 .. n - n/4 + n/2 above 5 (5000 gives
// 3750..6250).
DWORD RandomizeValue(DWORD value);

// Exactly `length` characters from a fixed 94-character alphabet (no '}').
// Throws ywException (5) when the system's random source fails.
securestring CreateRandomSecret(std::size_t length);
// Exactly `length` characters, each drawn uniformly from the 94 printable
// ASCII characters "!" to "~" of the operating system's random source.
// Throws ywException (5) when the source gives no entropy.
securestring GenerateRandomSecureString(std::size_t length);
// A random length between the bounds; each group of four characters holds one
// lower-case letter, one upper-case letter, one digit and one of
// "*$-+?_&=!%{}/". Empty for a minimum of 0 or reversed bounds. Throws
// ywException (5) when the system's random source fails.
securestring CreateRandomPassword(std::size_t minimum, std::size_t maximum);
// A secure string of the zero-terminated characters; the buffer is zeroed.
securestring SecureStringFromChars(char* buffer);

// The source of the secret generators: fills the buffer and returns true, or
// returns false when no entropy is available. Replaceable for tests; the
// default reads the operating system's source.
using SecretRandomSource_t = bool (*)(unsigned char* buffer, std::size_t length);
SecretRandomSource_t SetSecretRandomSource(SecretRandomSource_t source);

}  // namespace ywCore
