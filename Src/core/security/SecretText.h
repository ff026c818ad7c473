#pragma once
// A clear-text secret (a password) held in memory: its bytes are overwritten
// before the text is replaced and when it goes. For secrets that must stay
// readable whatever crypto provider the process installs later; where the
// provider is fixed, securestring keeps the text enciphered instead.
#include <openssl/crypto.h>

#include <string>
#include <utility>

#include "core/base/types.h"

namespace ywCore {

class SecretText {
public:
    SecretText() = default;
    SecretText(const utf_string& text) : m_text(text) {}
    SecretText(const utf_char* text) : m_text(text != nullptr ? text : "") {}
    SecretText(const SecretText& other) : m_text(other.m_text) {}
    // The source is wiped: a short text lives inside the string object, and a
    // plain move would leave its bytes behind there.
    SecretText(SecretText&& other) : m_text(other.m_text) { other.wipe(); }
    ~SecretText() { wipe(); }

    SecretText& operator=(const SecretText& other) {
        if (this != &other) assign(other.m_text);
        return *this;
    }
    SecretText& operator=(SecretText&& other) {
        if (this != &other) {
            assign(other.m_text);
            other.wipe();
        }
        return *this;
    }
    SecretText& operator=(const utf_string& text) {
        assign(text);
        return *this;
    }

    const utf_string& str() const noexcept { return m_text; }
    const utf_char* c_str() const noexcept { return m_text.c_str(); }
    bool empty() const noexcept { return m_text.empty(); }
    std::size_t size() const noexcept { return m_text.size(); }

    // Overwrites the bytes and empties the text.
    void wipe() noexcept {
        if (!m_text.empty()) OPENSSL_cleanse(&m_text[0], m_text.size());
        m_text.clear();
    }

private:
    void assign(const utf_string& text) {
        // Should the new text need a larger buffer, the old one is freed
        // holding zeros only.
        wipe();
        m_text.assign(text);
    }

    utf_string m_text;
};

}  // namespace ywCore
