#pragma once
// The table of scheduled jobs: its columns and statements, the binding of a
// job to a prepared statement and the reading of a row back into a job, and
// the cipher of its JobDescription column under the database key that the
// agent keeps for the engine.
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/security/securestring.h"
#include "jobengine/records/ScheduledJob.h"
#include "jobengine/records/ScheduledJobInfo.h"
#include "jobengine/records/ScheduledJobRow.h"
#include "jobengine/store/SchemaBase.h"

struct sqlite3_stmt;

namespace JobEngine {

class JobSchema : public SchemaBase {
public:
    // The columns in declaration order; their indices are 0 to 14.
    struct Columns {
        static const FieldSchema JobID;
        static const FieldSchema Namespace;
        static const FieldSchema Start;
        static const FieldSchema End;
        static const FieldSchema Frequency;
        static const FieldSchema JobDescription;
        static const FieldSchema NotificationAddress;
        static const FieldSchema State;
        static const FieldSchema OneShot;
        static const FieldSchema Delay;
        static const FieldSchema CronExpression;
        static const FieldSchema RunOnce;
        static const FieldSchema TimeZone;
        static const FieldSchema LastExecution;
        static const FieldSchema NextExecution;
    };

    // No key yet; the first schema of the process sets up the crypto
    // library (_init_crypto).
    JobSchema();
    ~JobSchema() override;
    JobSchema(const JobSchema&) = delete;
    JobSchema& operator=(const JobSchema&) = delete;

    const std::string& TableName() const override;
    const SchemaFields& Fields() const override;
    const FieldSchema& KeyField() const override;
    const char* CounterCategory() const override;
    const std::string& CreateTableSQL() const override;
    const std::string& DropTableSQL() const override;
    const std::string& InsertRecordSQL() const override;
    const std::string& DeleteRecordSQL() const override;
    const std::string& UpdateRecordSQL() const override;
    const std::string& SelectRecordsSQL() const override;
    const std::string& SelectRecordSQL() const override;
    const std::string& CountRecordsSQL() const override;

    // The statements only this table has, cached like the others.
    const std::string& DeleteByNamespaceSQL() const;
    const std::string& UpdateScheduleSQL() const;
    const std::string& UpdateExecutionSQL() const;
    const std::string& NextExecutionSQL() const;
    // The JobDescription column of every row.
    const std::string& SelectDescriptionsSQL() const;

    // A new key from the OS random source replaces the held key text (no
    // entropy throws JsonJobException and leaves the held key as it was).
    void GenerateSecret(bool installed);
    // False, and nothing changes, once a key is installed.
    bool SetSecret(const std::string& keyText, bool installed);
    // A copy of the held key text, null when there is none.
    std::unique_ptr<ywCore::securestring> CopySecret() const;

    // New values are "v2:" + Base64(16 random IV bytes + AES-256-CBC
    // ciphertext). Values without the prefix are the earlier form, enciphered
    // with the key's own IV. Failures raise JsonJobException ("Encryption
    // failure", "Decryption failure", each ", no key" without a key).
    std::string encrypt(const std::string& plain);
    void decrypt(std::string& plain, const std::string& value);
    void decrypt(std::string& plain, const char* value);

    // Whether any value that `next` gives (it fills the text and returns
    // false when there is none left) deciphers under the key text, which
    // this does not install, to a JSON object as every stored description
    // is (padding that checks is not enough); values are tried until one
    // does. The key's
    // bytes are wiped when the trial ends. A key text that is no key of 48
    // bytes deciphers nothing.
    bool DeciphersAnyUnder(const std::string& keyText,
                           const std::function<bool(std::string& value)>& next) const;

    // The database's key-check value for a key text: "hmac-sha256:" +
    // Base64(HMAC-SHA-256 of a fixed label under the 48 key bytes). It
    // tells the key the database was made with from any other without
    // holding anything that deciphers a value. Empty for a text that is no
    // key of 48 bytes; the key's bytes are wiped when it is made.
    std::string KeyCheckValue(const std::string& keyText) const;
    // Whether the key text's check value equals the stored one (compared in
    // constant time); false for an empty or malformed stored value.
    bool KeyCheckMatches(const std::string& keyText, const std::string& stored) const;

    // The "GetAgentConfigData" body asking for the key, and the
    // "SetAgentConfigData" body holding the current key text.
    std::string KeyRequestBody() const;
    std::string KeyStoreBody();

    // Binding fills the parameters "@" + column of a prepared statement; a
    // bind SQLite refuses raises std::runtime_error.
    void BindRecord(sqlite3_stmt* statement, const ScheduledJobInfo& record);
    void BindSchedule(sqlite3_stmt* statement, const ScheduledJob& job);
    void BindExecution(sqlite3_stmt* statement, const ScheduledJobInfo& record) const;
    void BindText(sqlite3_stmt* statement, const FieldSchema& field, const std::string& text) const;

    // The statement's current row. With a key installed, a description that
    // does not decipher reads as JobDescription::kUnreadableMarker; without
    // a key the cipher's error passes.
    void ReadRow(sqlite3_stmt* statement, ScheduledJobRow& row);
    ScheduledJobInfo_ptr_t ReadRecord(sqlite3_stmt* statement);
    std::string RecordIdText(sqlite3_stmt* statement) const;

private:
    // Decodes the key text into the key material; the caller holds the lock.
    bool _setup_secret();
    void _init_crypto();
    void _wipe_key_material();

    const EVP_CIPHER* m_cipher = nullptr;
    std::int32_t m_blockSize = 0;
    std::vector<unsigned char> m_keyMaterial;
    std::size_t m_keyPosition = 0;
    std::size_t m_vectorPosition = 0;
    std::unique_ptr<ywCore::securestring> m_keyText;
    bool m_installed = false;
    mutable std::mutex m_lock;
};

using JobSchema_ptr_t = std::shared_ptr<JobSchema>;

}  // namespace JobEngine
