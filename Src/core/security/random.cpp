#include "core/security/random.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace ywCore {

CryptoRandom::CryptoRandom() {
    m_fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        m_fd = -1;
        m_status = -1;
    }
}

CryptoRandom::~CryptoRandom() {
    Close();
}

void CryptoRandom::Close() {
    if (m_fd != -1) {
        ::close(m_fd);
        m_fd = -1;
    }
}

std::int64_t CryptoRandom::ReadBytes(std::size_t length, void* buffer) {
    if (m_status != 0) return m_status;
    ssize_t got;
    do {
        got = ::read(m_fd, buffer, length);
    } while (got < 0 && errno == EINTR);
    if (got < 0 || static_cast<std::size_t>(got) != length) return ZV_EIO;
    return 0;
}

std::uint64_t CryptoRandom::GetRandom() {
    CryptoRandom* self = instance();
    std::uint64_t value = 0;
    std::int64_t rc;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        rc = self->ReadBytes(sizeof(value), &value);
        if (rc != 0) value = static_cast<std::uint64_t>(std::rand());
    }
    if (rc != 0) {
        // These values only spread time intervals; say once that they come
        // from the weak fall-back.
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true)) {
            YW_LOG_WARN << "random device unavailable [" << rc << "], using rand()";
        }
    }
    return value;
}

DWORD RandomizeValue(DWORD value) {
    if (value == 0) return 0;
    const std::uint64_t r = CryptoRandom::GetRandom();
    if (value <= 5) return value - 1 + r % 3;
    const DWORD base = value - value / 4;
    const DWORD spread = r % (value / 2 + 1);
    // Very large values would wrap past the largest number; keep them there.
    if (spread > std::numeric_limits<DWORD>::max() - base) return std::numeric_limits<DWORD>::max();
    return base + spread;
}

namespace {

bool SystemRandomSource(unsigned char* buffer, std::size_t length) {
    while (length > 0) {
        const int chunk =
            length > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
        if (RAND_bytes(buffer, chunk) != 1) return false;
        buffer += chunk;
        length -= static_cast<std::size_t>(chunk);
    }
    return true;
}

std::atomic<SecretRandomSource_t> g_secret_source{&SystemRandomSource};

// Uniform draws from the secret source, without modulo bias: a value that
// falls into the incomplete last round of the range is drawn again.
class SecretDraw {
public:
    SecretDraw() : m_source(g_secret_source.load()) {}
    ~SecretDraw() { OPENSSL_cleanse(m_pool, sizeof(m_pool)); }
    SecretDraw(const SecretDraw&) = delete;
    SecretDraw& operator=(const SecretDraw&) = delete;

    // A value in [low, high].
    std::size_t between(std::size_t low, std::size_t high) {
        return low + static_cast<std::size_t>(below(static_cast<std::uint64_t>(high - low) + 1));
    }

private:
    // A value in [0, n - 1], n >= 1.
    std::uint64_t below(std::uint64_t n) {
        if (n <= 1) return 0;
        if (n <= 256) {
            const unsigned limit = 256 - 256 % static_cast<unsigned>(n);
            for (;;) {
                const unsigned b = next_byte();
                if (b < limit) return b % n;
            }
        }
        // Values from `limit` on would favour the low remainders.
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t limit = max - (max % n + 1) % n;
        for (;;) {
            std::uint64_t v = 0;
            for (int i = 0; i < 8; ++i) v = (v << 8) | next_byte();
            if (v < limit || limit == max) return v % n;
        }
    }

    unsigned next_byte() {
        if (m_used == sizeof(m_pool)) {
            if (!m_source(m_pool, sizeof(m_pool))) {
                throw ywException(ZV_EIO,
                                  "no random data available from the operating system's random "
                                  "source; no secret was made");
            }
            m_used = 0;
        }
        return m_pool[m_used++];
    }

    SecretRandomSource_t m_source;
    unsigned char m_pool[64];
    std::size_t m_used = sizeof(m_pool);
};

// 94 positions: '{' twice and no '}'.
const char kSecretAlphabet[] =
    "abcdefghijklmnopqrstuvwxyz"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "1234567890"
    "\x21\x40\x23\x24\x25\x5E\x26\x2A\x28\x29\x60\x7E\x2D\x5F\x3D\x2B"
    "\x5B\x7B\x5D\x7B\x5C\x7C\x3B\x3A\x27\x22\x2C\x3C\x2E\x3E\x2F\x3F";
static_assert(sizeof(kSecretAlphabet) - 1 == 94, "the secret alphabet has 94 positions");

const char* const kPasswordClasses[4] = {
    "abcdefghijklmnopqrstuvwxyz",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "1234567890",
    "*$-+?_&=!%{}/",
};

// Zeroes a character buffer on every way out.
class ZeroOnExit {
public:
    explicit ZeroOnExit(std::vector<char>& buffer) : m_buffer(buffer) {}
    ~ZeroOnExit() {
        if (!m_buffer.empty()) OPENSSL_cleanse(m_buffer.data(), m_buffer.size());
    }
    ZeroOnExit(const ZeroOnExit&) = delete;
    ZeroOnExit& operator=(const ZeroOnExit&) = delete;

private:
    std::vector<char>& m_buffer;
};

}  // namespace

SecretRandomSource_t SetSecretRandomSource(SecretRandomSource_t source) {
    return g_secret_source.exchange(source ? source : &SystemRandomSource);
}

securestring SecureStringFromChars(char* buffer) {
    securestring result;
    if (buffer && buffer[0] != '\0') {
        result = securestring(buffer);
        OPENSSL_cleanse(buffer, std::strlen(buffer));
    }
    return result;
}

securestring CreateRandomSecret(std::size_t length) {
    std::vector<char> buffer(length + 1, '\0');
    ZeroOnExit zero(buffer);
    SecretDraw draw;
    for (std::size_t i = 0; i < length; ++i) buffer[i] = kSecretAlphabet[draw.between(0, 93)];
    return SecureStringFromChars(buffer.data());
}

securestring GenerateRandomSecureString(std::size_t length) {
    std::vector<char> buffer(length + 1, '\0');
    ZeroOnExit zero(buffer);
    SecretDraw draw;
    for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<char>(draw.between('!', '~'));
    return SecureStringFromChars(buffer.data());
}

securestring CreateRandomPassword(std::size_t minimum, std::size_t maximum) {
    if (minimum == 0 || maximum < minimum) return securestring();

    // Working copies: characters of a class are swapped out as they are used,
    // so none repeats before its class is used up.
    std::vector<char> classes[4];
    std::size_t remaining[4];
    for (int c = 0; c < 4; ++c) {
        classes[c].assign(kPasswordClasses[c],
                          kPasswordClasses[c] + std::strlen(kPasswordClasses[c]));
        remaining[c] = classes[c].size();
    }
    ZeroOnExit zero_classes[4] = {ZeroOnExit(classes[0]), ZeroOnExit(classes[1]),
                                  ZeroOnExit(classes[2]), ZeroOnExit(classes[3])};
    int order[4] = {0, 1, 2, 3};
    int k = 3;

    SecretDraw draw;
    const std::size_t length = minimum < maximum ? draw.between(minimum, maximum) : minimum;
    std::vector<char> buffer(length + 1, '\0');
    ZeroOnExit zero(buffer);

    for (std::size_t j = 0; j < length; ++j) {
        std::size_t c = 0;
        if (k > 0) c = draw.between(0, static_cast<std::size_t>(k - 1));
        const int cls = order[c];
        std::vector<char>& chars = classes[cls];
        std::size_t& m = remaining[cls];
        if (m > 1) {
            const std::size_t p = draw.between(0, m - 1);
            buffer[j] = chars[p];
            if (p != m - 1) std::swap(chars[p], chars[m - 1]);
            --m;
        } else {
            buffer[j] = chars[0];
            m = chars.size();
        }
        if (k > 0) {
            std::swap(order[c], order[k]);
            --k;
        } else {
            k = 3;
        }
    }
    return SecureStringFromChars(buffer.data());
}

}  // namespace ywCore
