#pragma once
// Holders of the OpenSSL objects that make up a certificate context. A holder
// owns its handle or borrows it from another holder; copying an owning
// holder duplicates the object, copying a borrowing one borrows the same
// object again. A holder is used by one thread at a time.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "CertMgtX509/OpenSSLOwners.h"
#include "CertMgtX509/x509Helpers.h"

namespace ywCertMgmt {

template <class T, void (*Release)(T*), T* (*Duplicate)(T*)>
class AutoHandle_t {
public:
    using handle_t = T*;

    // Empty.
    AutoHandle_t() noexcept = default;
    // Owns the handle.
    explicit AutoHandle_t(T* handle) noexcept : m_handle(handle), m_owned(1) {}
    // Owns the handle, or borrows it (the owner must outlive the holder).
    AutoHandle_t(T* handle, bool owned) noexcept : m_handle(handle), m_owned(owned ? 1 : 0) {}

    // An owning source is duplicated (a null handle stays null); a borrowing
    // one is borrowed again. A duplicate that throws leaves nothing behind.
    AutoHandle_t(const AutoHandle_t& other) {
        if (other.m_owned.load() == 1) {
            m_handle = other.m_handle != nullptr ? Duplicate(other.m_handle) : nullptr;
            m_owned.exchange(1);
        } else {
            m_owned.exchange(0);
            m_handle = other.m_handle;
        }
    }
    AutoHandle_t(AutoHandle_t&& other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr)), m_owned(other.m_owned.exchange(0)) {}

    // Releases what was held; assigning a holder to itself changes nothing.
    AutoHandle_t& operator=(const AutoHandle_t& other) {
        if (this != &other) {
            AutoHandle_t copy(other);
            swap(copy);
        }
        return *this;
    }
    AutoHandle_t& operator=(AutoHandle_t&& other) noexcept {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
            m_owned.exchange(other.m_owned.exchange(0));
        }
        return *this;
    }

    ~AutoHandle_t() { reset(); }

    // Releases an owned handle; the holder is empty afterwards.
    void reset() noexcept {
        if (m_owned.load() == 1 && m_handle != nullptr) Release(m_handle);
        m_owned.exchange(0);
        m_handle = nullptr;
    }

    // Gives up the handle without releasing it; the holder is empty.
    T* Detach() noexcept {
        m_owned.exchange(0);
        return std::exchange(m_handle, nullptr);
    }

    T* get() const noexcept { return m_handle; }
    bool owned() const noexcept { return m_owned.load() == 1; }
    explicit operator bool() const noexcept { return m_handle != nullptr; }

    void swap(AutoHandle_t& other) noexcept {
        std::swap(m_handle, other.m_handle);
        m_owned.exchange(other.m_owned.exchange(m_owned.load()));
    }

private:
    T* m_handle = nullptr;
    std::atomic<std::uint64_t> m_owned{0};
};

using AutoCertContext_X509_t =
    AutoHandle_t<X509, &X509_free, &zvCertMgtX509::OpenSSLHelpers::X509_dup>;
using Auto_EVP_PKEY_t =
    AutoHandle_t<EVP_PKEY, &EVP_PKEY_free, &zvCertMgtX509::OpenSSLHelpers::EVP_PKEY_dup>;
using AutoCertContext_STACK_X509_t = AutoHandle_t<STACK_OF(X509), &zvCertMgtX509::FreeX509Stack,
                                                  &zvCertMgtX509::OpenSSLHelpers::STACK_X509_dup>;

}  // namespace ywCertMgmt
