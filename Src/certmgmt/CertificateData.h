#pragma once
// The record that names one certificate: where it is stored and how it is
// recognised, and the password of its file.
#include "core/base/types.h"
#include "core/security/SecretText.h"
#include "core/settings/CommandLineArgs.h"

namespace ywCertMgmt {

// Store types, compared without regard to case; the empty text never matches.
bool IsLocalMachineStore(const utf_char* storeType);
bool IsLocalMachineStore(const utf_string& storeType);
bool IsCurrentUserStore(const utf_char* storeType);
bool IsCurrentUserStore(const utf_string& storeType);
bool IsCurrentServiceStore(const utf_char* storeType);
bool IsCurrentServiceStore(const utf_string& storeType);

struct CertificateData_t {
    utf_string storeType;
    utf_string store;
    utf_string subject;
    utf_string serialNumber;
    utf_string thumbprint;
    // The clear text of the certificate file's password. Not a securestring:
    // the process installs its crypto provider at start-up, and bytes
    // enciphered under the earlier provider would not decipher.
    ywCore::SecretText password;

    bool IsLocalMachine() const { return IsLocalMachineStore(storeType); }
    bool IsCurrentUser() const { return IsCurrentUserStore(storeType); }
    // The flags for the store functions; always 0.
    DWORD GetStoreFlags() const { return 0; }
    // A store and at least one of subject, serial number and thumbprint.
    bool IsValid() const;
    // "Store [..]" sep "StoreType [..]" sep "Subject [..]" sep
    // "SerialNumber [..]" sep "Thumbprint [..]"; never the password.
    utf_string ToString(const utf_string& separator) const;
    // Fills store, subject, store type, serial number and thumbprint from the
    // arguments "store", "subject", "storetype", "serial" and "thumbprint"
    // (marking those found as used); the password stays. A malformed
    // negative serial number throws and leaves the record unchanged.
    void Load(ywCore::CommandLineArgs& arguments);
};

}  // namespace ywCertMgmt
