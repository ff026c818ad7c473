#include "core/security/securestring.h"

#include <openssl/crypto.h>

#include <mutex>

#include "core/text/codecs.h"

namespace ywCore {
namespace {

// Guards the provider slot and every call into the provider; taken before the
// logger's lock.
std::recursive_mutex& ProviderLock() {
    static std::recursive_mutex m;
    return m;
}

std::shared_ptr<ICryptoProvider>& ProviderSlot() {
    static std::shared_ptr<ICryptoProvider> slot;
    return slot;
}

void Cleanse(std::vector<unsigned char>& buffer) {
    if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
}

// Overwrites a temporary that held clear text, on every way out.
class CleanseOnExit {
public:
    explicit CleanseOnExit(std::vector<unsigned char>& buffer) : m_buffer(buffer) {}
    ~CleanseOnExit() { Cleanse(m_buffer); }
    CleanseOnExit(const CleanseOnExit&) = delete;
    CleanseOnExit& operator=(const CleanseOnExit&) = delete;

private:
    std::vector<unsigned char>& m_buffer;
};

}  // namespace

DWORD Base64CryptoProvider::EncryptBytes(const std::vector<unsigned char>& input,
                                         std::vector<unsigned char>& output) {
    YW_LOG_VERBOSE << "encrypting [" << input.size() << "] bytes";
    output = input;
    return 0;
}

DWORD Base64CryptoProvider::DecryptBytes(const std::vector<unsigned char>& input,
                                         std::vector<unsigned char>& output) {
    YW_LOG_VERBOSE << "decrypting [" << input.size() << "] bytes";
    output = input;
    return 0;
}

void WipeString(std::string& text) {
    if (text.empty()) return;
    for (char& c : text) c = '?';
    text.clear();
}

void WipeString(std::wstring& text) {
    if (text.empty()) return;
    for (wchar_t& c : text) c = L'?';
    text.clear();
}

void SetCryptoProvider(const std::shared_ptr<ICryptoProvider>& provider) {
    std::lock_guard<std::recursive_mutex> lock(ProviderLock());
    if (!provider) throw w32_exception("nullptr parameter passed", 22);
    ProviderSlot() = provider;
}

std::shared_ptr<ICryptoProvider> GetCryptoProvider() {
    std::lock_guard<std::recursive_mutex> lock(ProviderLock());
    if (!ProviderSlot()) SetCryptoProvider(std::make_shared<Base64CryptoProvider>());
    return ProviderSlot();
}

securestring::securestring(const char* clear_text) {
    if (!clear_text) {
        throw ywException(22, "securestring::securestring string to encrypt cannot be NULL");
    }
    text = clear_text;
    if (!text.empty()) encrypt();
}

securestring::securestring(const securestring& other) : text(other.text), bytes(other.bytes) {}

securestring::~securestring() {
    clear();
}

securestring& securestring::operator=(const securestring& other) {
    if (this == &other) return *this;
    clear();
    assign(other);
    return *this;
}

void securestring::assign(const securestring& other) {
    text = other.text;
    bytes = other.bytes;
}

void securestring::encrypt() {
    std::lock_guard<std::recursive_mutex> lock(ProviderLock());
    std::vector<unsigned char> input(text.begin(), text.end());
    CleanseOnExit cleanse_input(input);
    DWORD rc;
    {
        std::shared_ptr<ICryptoProvider> provider = GetCryptoProvider();
        rc = provider->EncryptBytes(input, bytes);
    }
    if (rc != 0) YW_LOG_ERROR << "failed to encrypt data.";
    WipeString(text);
}

void securestring::decrypt() {
    if (try_decrypt() != 0) YW_LOG_ERROR << "failed to dencrypt data";
}

DWORD securestring::try_decrypt() {
    std::lock_guard<std::recursive_mutex> lock(ProviderLock());
    std::vector<unsigned char> output;
    CleanseOnExit cleanse_output(output);
    DWORD rc;
    {
        std::shared_ptr<ICryptoProvider> provider = GetCryptoProvider();
        rc = provider->DecryptBytes(bytes, output);
    }
    if (rc != 0) {
        WipeString(text);
        return rc;
    }
    // Wiped first, so that no rest of an older, longer clear text stays
    // behind the new one in the buffer. Assigned from the bytes themselves:
    // from a pair of vector iterators the string builds a temporary copy
    // of the clear text and frees it unwiped.
    WipeString(text);
    text.assign(reinterpret_cast<const char*>(output.data()), output.size());
    return 0;
}

securestring& securestring::decrypted() {
    decrypt();
    return *this;
}

const char* securestring::c_str() {
    decrypt();
    return text.c_str();
}

void securestring::wipe() {
    WipeString(text);
}

void securestring::clear() {
    wipe();
    Cleanse(bytes);
    bytes.clear();
}

std::string securestring::ToBase64() const {
    std::string stored = Base64Encode(bytes, false);
    while (stored.size() % 4 != 0) stored += '=';
    return stored;
}

securestring securestring::FromBase64(std::string stored) {
    securestring result;
    result.bytes = Base64DecodeInPlace(stored);
    return result;
}

}  // namespace ywCore
