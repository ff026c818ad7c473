#include "CertMgtX509/RsaCryptoProvider.h"

#include <openssl/crypto.h>

#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

namespace zvCertMgtX509 {

namespace {

// Runs the operation under the exception guard: 0, or the code of what it
// threw, which is logged.
template <class Operation>
DWORD Guarded(Operation operation) {
    se_exception_initializer guard;
    try {
        operation();
    } catch (...) {
        guard.HandleCurrentException("Src/zvCertMgtX509/RsaCryptoProvider", __LINE__);
    }
    const DWORD result = guard.GetErrorCode(0);
    if (result != 0) YW_LOG_ERROR << "exception : " << guard.GetErrorText();
    return result;
}

}  // namespace

RsaCryptoProvider::RsaCryptoProvider(const utf_string& file, const utf_string& password)
    : m_engine(file, password) {}

DWORD RsaCryptoProvider::EncryptBytes(const std::vector<unsigned char>& input,
                                      std::vector<unsigned char>& output) {
    const DWORD result = Guarded([&] { output = m_engine.EncryptBytes(input); });
    YW_LOG_VERBOSE << "encrypted [" << input.size() << "] bytes, resulting(encrypted) ["
                   << output.size() << "] bytes.";
    return result;
}

DWORD RsaCryptoProvider::DecryptBytes(const std::vector<unsigned char>& input,
                                      std::vector<unsigned char>& output) {
    const DWORD result = Guarded([&] {
        std::vector<unsigned char> plain = m_engine.DecryptBytes(input);
        // The old content is clear text as well: zeroed before it goes.
        if (!output.empty()) OPENSSL_cleanse(output.data(), output.size());
        output.swap(plain);
    });
    YW_LOG_VERBOSE << "decrypted [" << input.size() << "] bytes, resulting(decrypted) ["
                   << output.size() << "] bytes.";
    return result;
}

}  // namespace zvCertMgtX509
