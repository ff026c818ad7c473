// The agent's certificate settings, certificate references and the default
// store name.
#include <gtest/gtest.h>

#include <string>

#include "certmgmt/CertificateAgentConfig.h"
#include "certmgmt/CertificateData.h"
#include "certmgmt/DefaultCertSettings.h"
#include "log_capture.h"

namespace {

using ywCertMgmt::CertificateAgentConfig;
using ywCertMgmt::CertificateData_t;

class CertificateSettings : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        zvtest::FreshLogCaptureTest::SetUp();
        CertificateAgentConfig::destroy();
        ywCore::DefaultCertSettings::SetStore("My");
        settings = CertificateAgentConfig::instance();
    }
    void TearDown() override {
        CertificateAgentConfig::destroy();
        zvtest::FreshLogCaptureTest::TearDown();
    }
    CertificateAgentConfig* settings = nullptr;
};

TEST_F(CertificateSettings, GettersFillInDefaults) {
    EXPECT_EQ(settings->GetCertStore(), "My");
    EXPECT_EQ(settings->GetCertStoreType(), "LocalMachine");
    EXPECT_EQ(settings->GetCertSubject(), "Yarrowen Server ()");
    EXPECT_EQ(settings->GetCaCertSubject(), "Yarrowen CA ()");
    EXPECT_EQ(settings->GetCaCertStore(), "My");
    EXPECT_EQ(settings->GetCaCertStoreType(), "LocalMachine");
    EXPECT_EQ(settings->GetCertPassword(), "");

    // The agent sets "cert" before its service starts; the CA store follows.
    EXPECT_EQ(ywCore::DefaultCertSettings::SetStore("cert"), "My");
    EXPECT_EQ(settings->GetCertStore(), "cert");
    EXPECT_EQ(settings->GetCaCertStore(), "cert");
    EXPECT_EQ(ywCore::DefaultCertSettings::SetStore("cert"), "cert");
    EXPECT_TRUE(zvtest::AnyLogContains("store [cert]"));

    settings->SetDeviceID("A1");
    EXPECT_EQ(settings->GetCertSubject(), "Yarrowen Server (A1)");
    settings->SetCertSubject("Custom");
    EXPECT_EQ(settings->GetCertSubject(), "Custom");
    settings->SetCertSubject("");
    EXPECT_EQ(settings->GetCertSubject(), "Yarrowen Server (A1)");
    EXPECT_EQ(settings->GetCaCertSubject(), "Yarrowen CA ()");

    settings->SetCertStore("agentstore");
    settings->SetCertStoreType("CurrentUser");
    EXPECT_EQ(settings->GetCaCertStore(), "agentstore");
    EXPECT_EQ(settings->GetCaCertStoreType(), "CurrentUser");
    settings->SetCaCertStore("castore");
    EXPECT_EQ(settings->GetCaCertStore(), "castore");

    EXPECT_EQ(CertificateAgentConfig::MakeAgentSubjectName("B2"), "ZVI-Astrel-Agent (B2)");
}

TEST_F(CertificateSettings, SerialAndThumbprintLoseWhiteSpaceOnly) {
    settings->SetCertThumbprint(" ab CD\t01\n\v\f\rEf ");
    EXPECT_EQ(settings->GetCertThumbprint(), "abCD01Ef");
    settings->SetCertSerial("c0 ff ee");
    EXPECT_EQ(settings->GetCertSerial(), "c0ffee");
    settings->SetCertThumbprint(" \t\n");
    EXPECT_EQ(settings->GetCertThumbprint(), "");
}

TEST_F(CertificateSettings, RecordsCarryThePasswordAndNeverShowIt) {
    settings->SetDeviceID("A1");
    settings->SetCertSerial("01");
    settings->SetCertThumbprint("ab");
    settings->SetCertPassword("hunter2");
    EXPECT_EQ(settings->GetCertPassword(), "hunter2");

    const CertificateData_t agent = settings->GetAgentCertificateData();
    EXPECT_EQ(agent.password.str(), "hunter2");
    EXPECT_EQ(agent.ToString(", "),
              "Store [My], StoreType [LocalMachine], Subject [Yarrowen Server (A1)], "
              "SerialNumber [01], Thumbprint [ab]");

    const CertificateData_t authority = settings->GetCaCertificateData();
    EXPECT_EQ(authority.password.str(), "hunter2");
    EXPECT_EQ(authority.subject, "Yarrowen CA ()");
    EXPECT_EQ(authority.serialNumber, "");
    EXPECT_EQ(authority.thumbprint, "");
    EXPECT_EQ(authority.ToString("|").find("hunter2"), std::string::npos);
    for (const auto& text : zvtest::LogTexts()) EXPECT_EQ(text.find("hunter2"), std::string::npos);

    settings->ClearAgentCertificate();
    EXPECT_EQ(settings->GetDeviceID(), "");
    EXPECT_EQ(settings->GetCertSerial(), "");
    EXPECT_EQ(settings->GetCertPassword(), "hunter2");
}

TEST_F(CertificateSettings, RecordValidityAndStoreTypes) {
    const struct {
        const char* store;
        const char* subject;
        const char* serial;
        const char* thumbprint;
        bool valid;
    } records[] = {
        {"", "Agent", "01", "ab", false}, {"My", "", "", "", false},  {"My", "", "", "ab", true},
        {"My", "Agent", "", "", true},    {"My", "", "01", "", true},
    };
    for (const auto& r : records) {
        CertificateData_t data;
        data.store = r.store;
        data.subject = r.subject;
        data.serialNumber = r.serial;
        data.thumbprint = r.thumbprint;
        EXPECT_EQ(data.IsValid(), r.valid) << data.ToString(", ");
        EXPECT_EQ(data.GetStoreFlags(), 0u);
    }

    const struct {
        const char* text;
        bool local;
        bool user;
        bool service;
    } types[] = {
        {"LocalMachine", true, false, false},   {"lOCALmACHINE", true, false, false},
        {"LocalMachine ", false, false, false}, {"", false, false, false},
        {"currentuser", false, true, false},    {"CURRENTSERVICE", false, false, true},
    };
    for (const auto& t : types) {
        SCOPED_TRACE(t.text);
        EXPECT_EQ(ywCertMgmt::IsLocalMachineStore(t.text), t.local);
        EXPECT_EQ(ywCertMgmt::IsLocalMachineStore(std::string(t.text)), t.local);
        EXPECT_EQ(ywCertMgmt::IsCurrentUserStore(t.text), t.user);
        EXPECT_EQ(ywCertMgmt::IsCurrentUserStore(std::string(t.text)), t.user);
        EXPECT_EQ(ywCertMgmt::IsCurrentServiceStore(t.text), t.service);
        EXPECT_EQ(ywCertMgmt::IsCurrentServiceStore(std::string(t.text)), t.service);
    }
    EXPECT_FALSE(ywCertMgmt::IsLocalMachineStore(static_cast<const char*>(nullptr)));
}

TEST_F(CertificateSettings, ReferenceFromArguments) {
    CertificateData_t data;
    data.password = std::string("kept");
    ywCore::CommandLineArgs none;
    data.Load(none);
    EXPECT_EQ(data.ToString(", "),
              "Store [My], StoreType [LocalMachine], Subject [], "
              "SerialNumber [], Thumbprint []");

    ywCore::CommandLineArgs args;
    args.Set("STORE", "cert");
    args.Set("Subject", "Agent");
    args.Set("serial", "-01");
    args.Set("thumbprint", "ab cd");
    data.Load(args);
    EXPECT_EQ(data.store, "cert");
    EXPECT_EQ(data.subject, "Agent");
    EXPECT_EQ(data.storeType, "LocalMachine");
    EXPECT_EQ(data.serialNumber, "ff");
    EXPECT_EQ(data.thumbprint, "ab cd");
    EXPECT_EQ(data.password.str(), "kept");
    for (const auto& entry : args) EXPECT_TRUE(entry.second.used) << entry.first;

    // A malformed negative serial number changes nothing.
    ywCore::CommandLineArgs bad;
    bad.Set("store", "other");
    bad.Set("serial", "-0g");
    EXPECT_ANY_THROW(data.Load(bad));
    EXPECT_EQ(data.store, "cert");
    EXPECT_EQ(data.serialNumber, "ff");
}

}  // namespace
