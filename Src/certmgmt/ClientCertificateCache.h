#pragma once
// The agent's own certificates in memory: this server's client certificate
// and its certificate authority's, loaded once from the store that the
// certificate settings name, and handed out as private deep copies. Any
// thread; one recursive lock guards the content. Lock order: the cache lock,
// then the settings' lock.
#include <map>
#include <mutex>

#include "certmgmt/CertContext.h"
#include "certmgmt/CertificateData.h"
#include "core/base/singleton.h"
#include "core/base/types.h"

namespace ywCertMgmt {

class clientcertificatecache : public ywCore::singleton<clientcertificatecache> {
public:
    // Loads what the settings name (initialize).
    clientcertificatecache();
    virtual ~clientcertificatecache();

    // Reads the settings and loads the agent certificate, then the CA
    // certificate; a failure is logged and ends the run, keeping what was
    // stored before it. Never throws.
    void initialize();
    // clear, then initialize, in one step under the lock.
    void reinitialize();
    // Releases every entry; the subject texts stay.
    void clear();
    bool hascertificates();

    // A new owning deep copy of the entry (subjects compared byte by byte);
    // ywException 9 when there is none.
    AutoCertContext_t getcertificatecontext(const utf_string& subject);
    AutoCertContext_t getthisserverscertificatecontext();
    AutoCertContext_t getthisserverscacertificatecontext();
    utf_string getthisserverssubjectname();
    utf_string getthisserverscasubjectname();
    utf_string getthisserversdeviceid();

    // True when the certificate carries a private key that belongs to it.
    static bool ValidateCertificate(const AutoCertContext_t& context);
    // Whether this server's cached certificate is usable; w32_exception 9
    // when it is required and is not.
    bool CheckCertificate(const utf_string& deviceId, bool sslDisabled, bool required);

    // "fullsic:\<CN=" CA subject ">\<CN=Yarrowen Server (" device ID ")>";
    // ywException 9 unless both certificates are cached.
    utf_string createserverfullsicspn(const utf_string& deviceId);
    // ywException 9 unless this server's certificate is cached.
    utf_string createthisserversfullsicspn();
    // The principal name of a certificate: empty; ywException 9 for an empty
    // handle.
    static utf_string GeneratePrincipalName(const AutoCertContext_t& context);

private:
    // Loads the certificate that the reference names and stores a copy of it
    // under the subject.
    void Load(const utf_string& subject, const CertificateData_t& reference);

    std::recursive_mutex m_lock;
    // Byte-wise order: subjects that differ in case are different keys.
    std::map<utf_string, AutoCertContext_t> _certificates;
    utf_string _thisservers_subjectname;
    utf_string _thisservers_casubjectname;
    utf_string _thisservers_deviceid;
};

}  // namespace ywCertMgmt
