#pragma once
// An account credential: domain, user name and password, each a secure
// string, so that none of them stays in memory as clear text longer than a
// caller needs it.
#include <memory>

#include "core/base/types.h"
#include "core/security/securestring.h"

namespace ywCore {

class credential {
public:
    // Not valid: none of the three parts.
    credential() = default;
    credential(const char* domain, const char* user, const char* password);
    // "domain\user" or "user"; null throws ywException (22).
    credential(const char* account, const char* password);
    // A copy re-enciphers the source's clear texts; it never shares bytes.
    credential(const credential& other);
    credential& operator=(const credential& other);
    // The source is left with none of the three.
    credential(credential&& other) noexcept;
    ~credential();

    void swap(credential& other) noexcept;
    // Null in any of the three throws ywException (22); the credential then
    // keeps what it had.
    void set(const char* domain, const char* user, const char* password);

    bool IsValid() const { return m_domain && m_user && m_password; }
    // Wipes the clear text in all three; the enciphered values stay.
    void WipeClearTexts();

    // The clear text of a part (left in the part until wiped), or "" when the
    // credential is not valid.
    const char* GetDomain() const;
    const char* GetUser() const;
    const char* GetPassword() const;
    // The stored form of the password, or "" when not valid.
    utf_string GetEncryptedPassword() const;

private:
    void copy_from(const credential& other);

    std::unique_ptr<securestring> m_domain;
    std::unique_ptr<securestring> m_user;
    std::unique_ptr<securestring> m_password;
};

}  // namespace ywCore
