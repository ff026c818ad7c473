#include "core/security/credential.h"

#include <cstring>
#include <string>
#include <utility>

#include "core/errors/exceptions.h"

namespace ywCore {

credential::credential(const char* domain, const char* user, const char* password) {
    set(domain, user, password);
}

credential::credential(const char* account, const char* password) {
    if (!account || !password) {
        throw ywException(22, "credential::credential() - invalid username or password.");
    }
    std::string domain;
    std::string user;
    if (const char* slash = std::strchr(account, '\\')) {
        domain.assign(account, slash);
        user.assign(slash + 1);
    } else {
        user.assign(account);
    }
    set(domain.c_str(), user.c_str(), password);
    // The split copies are clear texts of the account too.
    WipeString(domain);
    WipeString(user);
}

credential::credential(const credential& other) {
    copy_from(other);
}

credential& credential::operator=(const credential& other) {
    copy_from(other);
    return *this;
}

credential::credential(credential&& other) noexcept
    : m_domain(std::move(other.m_domain)),
      m_user(std::move(other.m_user)),
      m_password(std::move(other.m_password)) {}

credential::~credential() {
    WipeClearTexts();
    m_password.reset();
    m_user.reset();
    m_domain.reset();
}

void credential::swap(credential& other) noexcept {
    m_domain.swap(other.m_domain);
    m_user.swap(other.m_user);
    m_password.swap(other.m_password);
}

void credential::set(const char* domain, const char* user, const char* password) {
    if (!domain || !user || !password) {
        throw ywException(22, "credential::set() - invalid domain, username, or password.");
    }
    m_domain = std::make_unique<securestring>(domain);
    m_user = std::make_unique<securestring>(user);
    m_password = std::make_unique<securestring>(password);
}

void credential::copy_from(const credential& other) {
    if (!other.IsValid()) {
        m_domain.reset();
        m_user.reset();
        m_password.reset();
        return;
    }
    auto domain = std::make_unique<securestring>(other.GetDomain());
    auto user = std::make_unique<securestring>(other.GetUser());
    auto password = std::make_unique<securestring>(other.GetPassword());
    // Installed before the source is wiped: on self-assignment the source is
    // this object, and its new parts hold no clear text anyway.
    std::unique_ptr<securestring> old_domain = std::exchange(m_domain, std::move(domain));
    std::unique_ptr<securestring> old_user = std::exchange(m_user, std::move(user));
    std::unique_ptr<securestring> old_password = std::exchange(m_password, std::move(password));
    other.m_domain->wipe();
    other.m_user->wipe();
    other.m_password->wipe();
}

void credential::WipeClearTexts() {
    if (!IsValid()) return;
    m_domain->wipe();
    m_user->wipe();
    m_password->wipe();
}

const char* credential::GetDomain() const {
    return IsValid() ? m_domain->c_str() : "";
}

const char* credential::GetUser() const {
    return IsValid() ? m_user->c_str() : "";
}

const char* credential::GetPassword() const {
    return IsValid() ? m_password->c_str() : "";
}

utf_string credential::GetEncryptedPassword() const {
    return IsValid() ? m_password->ToBase64() : utf_string();
}

}  // namespace ywCore
