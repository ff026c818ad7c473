#pragma once
// Secret texts held as the bytes that the process-wide crypto provider made
// of them, with a clear-text buffer that is filled only on demand and wiped as
// soon as the text has been used. The stored form (configuration documents,
// messages) is the Base64 text of those bytes.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/base/types.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

namespace ywCore {

class ICryptoProvider {
public:
    virtual ~ICryptoProvider() = default;
    // Both return 0 on success; the output then holds exactly the result.
    virtual DWORD EncryptBytes(const std::vector<unsigned char>& input,
                               std::vector<unsigned char>& output) = 0;
    virtual DWORD DecryptBytes(const std::vector<unsigned char>& input,
                               std::vector<unsigned char>& output) = 0;
};

// The default provider: the bytes pass unchanged, so the stored form is the
// plain Base64 of the text.
class Base64CryptoProvider : public ICryptoProvider {
public:
    DWORD EncryptBytes(const std::vector<unsigned char>& input,
                       std::vector<unsigned char>& output) override;
    DWORD DecryptBytes(const std::vector<unsigned char>& input,
                       std::vector<unsigned char>& output) override;
};

// Overwrites every character with '?' and empties the text (its capacity
// stays).
void WipeString(std::string& text);
void WipeString(std::wstring& text);

// Installs the process-wide provider; an empty pointer throws w32_exception
// (22, "nullptr parameter passed") and leaves the installed one in place.
void SetCryptoProvider(const std::shared_ptr<ICryptoProvider>& provider);
// The installed provider; the first use installs a Base64CryptoProvider.
std::shared_ptr<ICryptoProvider> GetCryptoProvider();

class securestring {
public:
    securestring() = default;
    // Enciphers the text; null throws ywException (22).
    securestring(const char* clear_text);
    securestring(const securestring& other);
    ~securestring();
    securestring& operator=(const securestring& other);
    void assign(const securestring& other);

    // Enciphers the clear text into the stored bytes and wipes the clear text.
    void encrypt();
    // Deciphers the stored bytes into the clear text.
    void decrypt();
    // The same, telling the outcome: 0, or the provider's code when it could
    // not decipher the bytes (the clear text is then empty).
    DWORD try_decrypt();
    // decrypt(), then the object itself, whose clear text str() gives.
    securestring& decrypted();
    // Deciphers again on every call; valid until the clear text next changes.
    const char* c_str();
    // The clear text as it stands (empty unless deciphered and not wiped).
    const std::string& str() const { return text; }

    // Number of enciphered bytes held.
    std::size_t size() const { return bytes.size(); }
    // Wipes the clear text; the enciphered bytes stay.
    void wipe();
    // Wipes the clear text and overwrites and empties the enciphered bytes.
    void clear();

    // The stored form: Base64 of the enciphered bytes.
    std::string ToBase64() const;
    static securestring FromBase64(std::string stored);

    // Installs a provider of class T made from the two files; returns 0, or
    // the code of the exception that stopped it (the provider then stays).
    template <class T>
    static DWORD SetCryptoProviderFromFile(const utf_string& certificate_file,
                                           const utf_string& key_file) {
        se_exception_initializer guard;
        try {
            std::shared_ptr<ICryptoProvider> provider =
                std::make_shared<T>(certificate_file, key_file);
            SetCryptoProvider(provider);
        }
        YW_GUARD_CATCH(guard)
        if (guard.size() != 0) YW_LOG_ERROR << "exception : " << guard.GetErrorText();
        return guard.GetErrorCode(0);
    }

private:
    std::string text;
    std::vector<unsigned char> bytes;
};

}  // namespace ywCore
