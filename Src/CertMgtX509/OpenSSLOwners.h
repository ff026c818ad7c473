#pragma once
// The owners that hold OpenSSL objects and C file streams inside the
// certificate routines, so that every return path releases what was not
// handed out.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>

#include "core/errors/Finalizer.h"

namespace zvCertMgtX509 {

// Release functions that OpenSSL offers only as macros.
// Frees every certificate of the stack, then the stack.
void FreeX509Stack(STACK_OF(X509) * stack);
void FreeOpenSSLText(char* text);
void FreeOpenSSLMemory(void* memory);

using X509Finalizer_t = ywCore::Finalizer_t<x509_st, void>;
using EvpPkeyFinalizer_t = ywCore::Finalizer_t<evp_pkey_st, void>;
using BioFinalizer_t = ywCore::Finalizer_t<bio_st, int>;
using Pkcs12Finalizer_t = ywCore::Finalizer_t<PKCS12_st, void>;
using X509StackFinalizer_t = ywCore::Finalizer_t<stack_st_X509, void>;
using X509NameFinalizer_t = ywCore::Finalizer_t<X509_name_st, void>;
using Asn1IntegerFinalizer_t = ywCore::Finalizer_t<asn1_string_st, void>;
using BignumFinalizer_t = ywCore::Finalizer_t<bignum_st, void>;
using OpenSSLTextFinalizer_t = ywCore::Finalizer_t<char, void>;
using OpenSSLMemoryFinalizer_t = ywCore::Finalizer_t<void, void>;

using X509AutoFinalizer_t = ywCore::AutoFinalizer_t<X509*, void>;
using EvpPkeyAutoFinalizer_t = ywCore::AutoFinalizer_t<EVP_PKEY*, void>;
using X509StackAutoFinalizer_t = ywCore::AutoFinalizer_t<STACK_OF(X509)*, void>;
using Pkcs12AutoFinalizer_t = ywCore::AutoFinalizer_t<PKCS12*, void>;

// Sole owner of a C file stream. close() reports what closing (and with it
// the last flush) did, so that a write the system refuses only then is not
// mistaken for success.
class StdioFile {
public:
    StdioFile() noexcept = default;
    explicit StdioFile(std::FILE* file) noexcept : m_file(file) {}
    ~StdioFile() {
        if (m_file != nullptr) std::fclose(m_file);
    }
    StdioFile(const StdioFile&) = delete;
    StdioFile& operator=(const StdioFile&) = delete;

    std::FILE* get() const noexcept { return m_file; }
    explicit operator bool() const noexcept { return m_file != nullptr; }

    // Flushes and closes; 0, or EOF with errno set.
    int close() noexcept {
        std::FILE* file = m_file;
        m_file = nullptr;
        return file != nullptr ? std::fclose(file) : 0;
    }

private:
    std::FILE* m_file = nullptr;
};

}  // namespace zvCertMgtX509
