#include "certmgmt/CertificateData.h"

#include <cctype>
#include <cstring>
#include <sstream>

#include "certmgmt/DefaultCertSettings.h"
#include "core/text/serial.h"

namespace ywCertMgmt {

namespace {

constexpr const utf_char* kLocalMachine = "LocalMachine";
constexpr const utf_char* kCurrentUser = "CurrentUser";
constexpr const utf_char* kCurrentService = "CurrentService";

// Same length, and every pair of characters equal in upper case (C locale).
bool SameStoreType(const utf_char* text, std::size_t length, const utf_char* name) {
    if (text == nullptr || length == 0 || length != std::strlen(name)) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (std::toupper(static_cast<unsigned char>(text[i])) !=
            std::toupper(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

bool SameStoreType(const utf_char* text, const utf_char* name) {
    return text != nullptr && SameStoreType(text, std::strlen(text), name);
}

// The value of the argument, marked used; empty when it is absent.
utf_string TakeArgument(ywCore::CommandLineArgs& arguments, const utf_string& name) {
    const auto found = arguments.Find(name);
    if (found == arguments.end()) return utf_string();
    found->second.used = true;
    return found->second.value;
}

}  // namespace

bool IsLocalMachineStore(const utf_char* storeType) {
    return SameStoreType(storeType, kLocalMachine);
}
bool IsLocalMachineStore(const utf_string& storeType) {
    return SameStoreType(storeType.data(), storeType.size(), kLocalMachine);
}
bool IsCurrentUserStore(const utf_char* storeType) {
    return SameStoreType(storeType, kCurrentUser);
}
bool IsCurrentUserStore(const utf_string& storeType) {
    return SameStoreType(storeType.data(), storeType.size(), kCurrentUser);
}
bool IsCurrentServiceStore(const utf_char* storeType) {
    return SameStoreType(storeType, kCurrentService);
}
bool IsCurrentServiceStore(const utf_string& storeType) {
    return SameStoreType(storeType.data(), storeType.size(), kCurrentService);
}

bool CertificateData_t::IsValid() const {
    return !store.empty() && (!subject.empty() || !serialNumber.empty() || !thumbprint.empty());
}

utf_string CertificateData_t::ToString(const utf_string& separator) const {
    std::ostringstream text;
    text << "Store [" << store << "]" << separator << "StoreType [" << storeType << "]" << separator
         << "Subject [" << subject << "]" << separator << "SerialNumber [" << serialNumber << "]"
         << separator << "Thumbprint [" << thumbprint << "]";
    return text.str();
}

void CertificateData_t::Load(ywCore::CommandLineArgs& arguments) {
    const utf_string newStore = TakeArgument(arguments, "store");
    const utf_string newSubject = TakeArgument(arguments, "subject");
    const utf_string newStoreType = TakeArgument(arguments, "storetype");
    const utf_string givenSerial = TakeArgument(arguments, "serial");
    const utf_string newThumbprint = TakeArgument(arguments, "thumbprint");
    const utf_string newSerial = ywCore::ConvertNegativeSerial(givenSerial);

    store = newStore.empty() ? ywCore::DefaultCertSettings::GetStore() : newStore;
    subject = newSubject;
    storeType = newStoreType.empty() ? utf_string(kLocalMachine) : newStoreType;
    serialNumber = newSerial;
    thumbprint = newThumbprint;
}

}  // namespace ywCertMgmt
