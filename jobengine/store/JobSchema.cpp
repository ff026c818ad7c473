#include "jobengine/store/JobSchema.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/format.hpp>
#include <climits>
#include <exception>
#include <utility>

#include "Agent.Plugin.Client/TaskExecuter.h"
#include "core/errors/ErrorText.h"
#include "core/logging/logsite.h"
#include "core/text/codecs.h"
#include "core/text/rjson.h"
#include "jobengine/agent/PluginData.h"
#include "jobengine/records/JobDescription.h"
#include "jobengine/records/JsonJobException.h"
#include "jobengine/store/SchemaBinding.h"

namespace JobEngine {
namespace {

// The job table's own index counter; zero before any field is made.
std::int32_t gJobFieldIndex = 0;

constexpr std::size_t kKeyBytes = 48;
constexpr std::size_t kCipherKeyBytes = 32;
constexpr std::size_t kVectorBytes = 16;
// Values enciphered with a random IV of their own carry this prefix; ':' is
// no Base64 character, so a value of the earlier form never starts so.
constexpr char kVersion2Prefix[] = "v2:";
constexpr std::size_t kVersion2PrefixLength = sizeof(kVersion2Prefix) - 1;

// The key-check value: the digest of this label under the key, with the
// form's name before it, so that a later form can be told apart.
constexpr char kKeyCheckLabel[] = "Zorvik job database key check";
constexpr char kKeyCheckPrefix[] = "hmac-sha256:";

const char kEncryptionFailure[] = "Encryption failure";
const char kEncryptionNoKey[] = "Encryption failure, no key";
const char kDecryptionFailure[] = "Decryption failure";
const char kDecryptionNoKey[] = "Decryption failure, no key";

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

void ZeroFill(std::vector<unsigned char>& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Zero-fills a buffer on every way out of the scope that holds it.
class ZeroOnExit {
public:
    explicit ZeroOnExit(std::vector<unsigned char>& bytes) : m_bytes(bytes) {}
    ~ZeroOnExit() { ZeroFill(m_bytes); }
    ZeroOnExit(const ZeroOnExit&) = delete;
    ZeroOnExit& operator=(const ZeroOnExit&) = delete;

private:
    std::vector<unsigned char>& m_bytes;
};

// Wipes a copy of a secret text on every way out of the scope that holds it.
class WipeTextOnExit {
public:
    explicit WipeTextOnExit(std::string& text) : m_text(text) {}
    ~WipeTextOnExit() { ywCore::WipeString(m_text); }
    WipeTextOnExit(const WipeTextOnExit&) = delete;
    WipeTextOnExit& operator=(const WipeTextOnExit&) = delete;

private:
    std::string& m_text;
};

// Runs the whole cipher over `input` into `output`; false when any call
// fails. `output` is sized to the result.
bool RunCipher(bool encipher, const EVP_CIPHER* cipher, const unsigned char* key,
               const unsigned char* vector, const unsigned char* input, std::size_t length,
               std::vector<unsigned char>& output, std::size_t blockSize) {
    if (length > static_cast<std::size_t>(INT_MAX) - blockSize) return false;
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) return false;
    output.assign(length + blockSize, 0);
    int written = 0;
    int last = 0;
    const int inputLength = static_cast<int>(length);
    const bool ok =
        encipher
            ? EVP_EncryptInit_ex(context.get(), cipher, nullptr, key, vector) == 1 &&
                  EVP_EncryptUpdate(context.get(), output.data(), &written, input, inputLength) ==
                      1 &&
                  EVP_EncryptFinal_ex(context.get(), output.data() + written, &last) == 1
            : EVP_DecryptInit_ex(context.get(), cipher, nullptr, key, vector) == 1 &&
                  EVP_DecryptUpdate(context.get(), output.data(), &written, input, inputLength) ==
                      1 &&
                  EVP_DecryptFinal_ex(context.get(), output.data() + written, &last) == 1;
    if (!ok) {
        ZeroFill(output);
        return false;
    }
    output.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
    return true;
}

// Deciphers one column value (either form) with the key and the key's own
// vector into `output`; false when it does not decipher.
bool DecipherValue(const EVP_CIPHER* cipher, std::size_t block, const unsigned char* key,
                   const unsigned char* keyVector, const std::string& value,
                   std::vector<unsigned char>& output) {
    const bool version2 = value.compare(0, kVersion2PrefixLength, kVersion2Prefix) == 0;
    std::vector<unsigned char> bytes;
    try {
        bytes = ywCore::Base64Decode(version2 ? value.substr(kVersion2PrefixLength) : value);
    } catch (const std::exception&) {
        return false;
    }
    const unsigned char* vector = keyVector;
    const unsigned char* input = bytes.data();
    std::size_t length = bytes.size();
    if (version2) {
        // The vector, then at least one whole block of ciphertext.
        if (length < kVectorBytes + block || length % block != 0) return false;
        vector = bytes.data();
        input += kVectorBytes;
        length -= kVectorBytes;
    }
    return RunCipher(false, cipher, key, vector, input, length, output, block);
}

// Whether deciphered bytes read as a stored job description, a JSON
// object. Under a wrong key about one value in 256 still passes the padding
// check, so that alone would take such a key for the right one.
bool IsDescriptionText(const std::vector<unsigned char>& plain) {
    std::string text(plain.begin(), plain.end());
    WipeTextOnExit wipeText(text);
    try {
        return zv::rjson::parse(text).is_object();
    } catch (const std::exception&) {
        return false;
    }
}

std::once_flag gCryptoOnce;

}  // namespace

const FieldSchema JobSchema::Columns::JobID(gJobFieldIndex, "JobID", "TEXT PRIMARY KEY NOT NULL");
const FieldSchema JobSchema::Columns::Namespace(gJobFieldIndex, "Namespace", "TEXT NOT NULL");
const FieldSchema JobSchema::Columns::Start(gJobFieldIndex, "Start", "DATETIME DEFAULT NULL");
const FieldSchema JobSchema::Columns::End(gJobFieldIndex, "End", "DATETIME DEFAULT NULL");
const FieldSchema JobSchema::Columns::Frequency(gJobFieldIndex, "Frequency", "INTEGER NOT NULL");
const FieldSchema JobSchema::Columns::JobDescription(gJobFieldIndex, "JobDescription",
                                                     "TEXT NOT NULL");
const FieldSchema JobSchema::Columns::NotificationAddress(gJobFieldIndex, "NotificationAddress",
                                                          "TEXT NOT NULL");
const FieldSchema JobSchema::Columns::State(gJobFieldIndex, "State", "TEXT DEFAULT NULL");
const FieldSchema JobSchema::Columns::OneShot(gJobFieldIndex, "OneShot", "BOOLEAN DEFAULT FALSE");
const FieldSchema JobSchema::Columns::Delay(gJobFieldIndex, "Delay", "INTEGER DEFAULT 0");
const FieldSchema JobSchema::Columns::CronExpression(gJobFieldIndex, "CronExpression",
                                                     "TEXT DEFAULT NULL");
const FieldSchema JobSchema::Columns::RunOnce(gJobFieldIndex, "RunOnce", "BOOLEAN DEFAULT FALSE");
const FieldSchema JobSchema::Columns::TimeZone(gJobFieldIndex, "TimeZone", "TEXT DEFAULT NULL");
const FieldSchema JobSchema::Columns::LastExecution(gJobFieldIndex, "LastExecution",
                                                    "DATETIME DEFAULT NULL");
const FieldSchema JobSchema::Columns::NextExecution(gJobFieldIndex, "NextExecution",
                                                    "DATETIME DEFAULT NULL");

JobSchema::JobSchema()
    : m_cipher(EVP_aes_256_cbc()),
      m_blockSize(EVP_CIPHER_get_block_size(m_cipher)),
      m_keyMaterial(1, '0') {
    // The set-up is process-wide, so a flag of the process (not this
    // object's lock) makes it happen once, also when two schemas are made
    // on two threads at the same time.
    std::call_once(gCryptoOnce, [this] { _init_crypto(); });
}

JobSchema::~JobSchema() {
    ZeroFill(m_keyMaterial);
}

void JobSchema::_init_crypto() {
    ywCore::singleton<ZorvikAgentPluginClientImpl::TaskExecuter>::instance()->InitializeCrypto();
    // OpenSSL 3 finds its ciphers and digests through the providers that
    // the line above set up; this is what registering the cipher, adding
    // all digests and loading the default configuration come to there, and
    // it does nothing when the library has done it already.
    if (OPENSSL_init_crypto(
            OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CONFIG,
            nullptr) != 1) {
        YW_LOG_ERROR << "OpenSSL initialisation failed";
    }
}

const std::string& JobSchema::TableName() const {
    static const std::string name("ScheduledJobs");
    return name;
}

const SchemaFields& JobSchema::Fields() const {
    static const SchemaFields fields{Columns::JobID,
                                     Columns::Namespace,
                                     Columns::Start,
                                     Columns::End,
                                     Columns::Frequency,
                                     Columns::JobDescription,
                                     Columns::NotificationAddress,
                                     Columns::State,
                                     Columns::OneShot,
                                     Columns::Delay,
                                     Columns::CronExpression,
                                     Columns::RunOnce,
                                     Columns::TimeZone,
                                     Columns::LastExecution,
                                     Columns::NextExecution};
    return fields;
}

const FieldSchema& JobSchema::KeyField() const {
    return Columns::JobID;
}

const char* JobSchema::CounterCategory() const {
    return "Zorvik: Scheduled Jobs";
}

const std::string& JobSchema::CreateTableSQL() const {
    static const std::string sql = _mkCreateTableSQL();
    return sql;
}

const std::string& JobSchema::DropTableSQL() const {
    static const std::string sql = _mkDropTableSQL();
    return sql;
}

const std::string& JobSchema::InsertRecordSQL() const {
    static const std::string sql = _mkInsertRecordSQL();
    return sql;
}

const std::string& JobSchema::DeleteRecordSQL() const {
    static const std::string sql = _mkDeleteRecordSQL();
    return sql;
}

const std::string& JobSchema::UpdateRecordSQL() const {
    static const std::string sql = _mkUpdateRecordSQL();
    return sql;
}

const std::string& JobSchema::SelectRecordsSQL() const {
    static const std::string sql = _mkSelectRecordsSQL();
    return sql;
}

const std::string& JobSchema::SelectRecordSQL() const {
    static const std::string sql = _mkSelectRecordSQL();
    return sql;
}

const std::string& JobSchema::CountRecordsSQL() const {
    static const std::string sql = _mkCountRecordsSQL();
    return sql;
}

const std::string& JobSchema::DeleteByNamespaceSQL() const {
    static const std::string sql = _mkDeleteRecordSQL(Columns::Namespace);
    return sql;
}

const std::string& JobSchema::UpdateScheduleSQL() const {
    static const std::string sql = _mkUpdateRecordSQL(
        Fields(), Columns::JobID,
        SchemaFields{Columns::JobID, Columns::LastExecution, Columns::NextExecution});
    return sql;
}

const std::string& JobSchema::UpdateExecutionSQL() const {
    static const std::string sql =
        _mkUpdateRecordSQL(SchemaFields{Columns::LastExecution, Columns::NextExecution},
                           Columns::JobID, SchemaFields());
    return sql;
}

const std::string& JobSchema::NextExecutionSQL() const {
    static const std::string sql = (boost::format("SELECT * FROM %1% WHERE %2% >= @%2% AND %2% > "
                                                  "%3% AND %4% = 0 ORDER BY %2% LIMIT 1;") %
                                    TableName() % Columns::NextExecution.name %
                                    Columns::LastExecution.name % Columns::OneShot.name)
                                       .str();
    return sql;
}

const std::string& JobSchema::SelectDescriptionsSQL() const {
    static const std::string sql = _mkSelectRecordsSQL(SchemaFields{Columns::JobDescription});
    return sql;
}

void JobSchema::GenerateSecret(bool installed) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<unsigned char> bytes(kKeyBytes, 0);
    ZeroOnExit wipeBytes(bytes);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw JsonJobException("Key generation failure, no random bytes");
    }
    std::string text = ywCore::Base64Encode(bytes, false);
    ZeroFill(bytes);
    auto secret = std::make_unique<ywCore::securestring>(text.c_str());
    ywCore::WipeString(text);
    secret->wipe();
    m_keyText = std::move(secret);
    if (installed) m_installed = true;
}

bool JobSchema::SetSecret(const std::string& keyText, bool installed) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_installed) return false;
    YW_LOG_INFO << "Setting db key";
    auto secret = std::make_unique<ywCore::securestring>(keyText.c_str());
    secret->wipe();
    m_keyText = std::move(secret);
    m_installed = installed;
    return true;
}

std::unique_ptr<ywCore::securestring> JobSchema::CopySecret() const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_keyText) return nullptr;
    return std::make_unique<ywCore::securestring>(*m_keyText);
}

bool JobSchema::_setup_secret() {
    if (!m_installed || !m_keyText) return false;
    try {
        std::string text(m_keyText->c_str());
        // Also when the decoder throws.
        WipeTextOnExit wipeText(text);
        m_keyText->wipe();
        std::vector<unsigned char> material = ywCore::Base64DecodeInPlace(text);
        ZeroFill(m_keyMaterial);
        m_keyMaterial = std::move(material);
    } catch (const std::exception&) {
        m_keyText->wipe();
        YW_LOG_ERROR << "Unexpected decode error";
        return false;
    }
    // The cipher reads 32 key and 16 vector bytes; shorter material would
    // make it read past the buffer.
    if (m_keyMaterial.size() < kKeyBytes) {
        _wipe_key_material();
        YW_LOG_ERROR << "Unexpected decode error";
        return false;
    }
    m_keyPosition = 0;
    m_vectorPosition = kCipherKeyBytes;
    return true;
}

void JobSchema::_wipe_key_material() {
    ZeroFill(m_keyMaterial);
}

std::string JobSchema::encrypt(const std::string& plain) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!_setup_secret()) throw JsonJobException(kEncryptionNoKey);
    ZeroOnExit wipeKey(m_keyMaterial);
    std::vector<unsigned char> value(kVectorBytes, 0);
    if (RAND_bytes(value.data(), static_cast<int>(kVectorBytes)) != 1) {
        throw JsonJobException(kEncryptionFailure);
    }
    std::vector<unsigned char> ciphertext;
    if (!RunCipher(true, m_cipher, m_keyMaterial.data() + m_keyPosition, value.data(),
                   reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), ciphertext,
                   static_cast<std::size_t>(m_blockSize)) ||
        ciphertext.empty()) {
        throw JsonJobException(kEncryptionFailure);
    }
    value.insert(value.end(), ciphertext.begin(), ciphertext.end());
    return kVersion2Prefix + ywCore::Base64Encode(value, false);
}

void JobSchema::decrypt(std::string& plain, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!_setup_secret()) throw JsonJobException(kDecryptionNoKey);
    ZeroOnExit wipeKey(m_keyMaterial);
    std::vector<unsigned char> output;
    ZeroOnExit wipeOutput(output);
    if (!DecipherValue(m_cipher, static_cast<std::size_t>(m_blockSize),
                       m_keyMaterial.data() + m_keyPosition,
                       m_keyMaterial.data() + m_vectorPosition, value, output)) {
        throw JsonJobException(kDecryptionFailure);
    }
    ywCore::WipeString(plain);
    plain.assign(output.begin(), output.end());
}

namespace {

// The key material of a key text, in `key` (which the caller wipes); false
// when the text is no Base64 or not of the key's size.
bool DecodedKeyText(const std::string& keyText, std::vector<unsigned char>& key) {
    std::string text(keyText);
    WipeTextOnExit wipeText(text);
    try {
        key = ywCore::Base64DecodeInPlace(text);
    } catch (const std::exception&) {
        return false;
    }
    return key.size() == kKeyBytes;
}

}  // namespace

bool JobSchema::DeciphersAnyUnder(const std::string& keyText,
                                  const std::function<bool(std::string& value)>& next) const {
    std::vector<unsigned char> key;
    ZeroOnExit wipeKey(key);
    if (!DecodedKeyText(keyText, key)) return false;
    std::vector<unsigned char> output;
    ZeroOnExit wipeOutput(output);
    std::string value;
    while (next(value)) {
        if (DecipherValue(m_cipher, static_cast<std::size_t>(m_blockSize), key.data(),
                          key.data() + kCipherKeyBytes, value, output) &&
            IsDescriptionText(output)) {
            return true;
        }
    }
    return false;
}

std::string JobSchema::KeyCheckValue(const std::string& keyText) const {
    std::vector<unsigned char> key;
    ZeroOnExit wipeKey(key);
    if (!DecodedKeyText(keyText, key)) return std::string();
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE, 0);
    std::size_t length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                  reinterpret_cast<const unsigned char*>(kKeyCheckLabel),
                  sizeof(kKeyCheckLabel) - 1, digest.data(), digest.size(), &length) == nullptr) {
        throw JsonJobException("Key check failure");
    }
    digest.resize(length);
    return kKeyCheckPrefix + ywCore::Base64Encode(digest, false);
}

bool JobSchema::KeyCheckMatches(const std::string& keyText, const std::string& stored) const {
    const std::string expected = KeyCheckValue(keyText);
    return !expected.empty() && expected.size() == stored.size() &&
           CRYPTO_memcmp(expected.data(), stored.data(), stored.size()) == 0;
}

void JobSchema::decrypt(std::string& plain, const char* value) {
    if (value == nullptr) throw JsonJobException(kDecryptionFailure);
    decrypt(plain, std::string(value));
}

std::string JobSchema::KeyRequestBody() const {
    return GetPluginData().to_json_string();
}

std::string JobSchema::KeyStoreBody() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_keyText) return SetPluginData(std::string()).to_json_string();
    std::string text(m_keyText->c_str());
    WipeTextOnExit wipeText(text);
    m_keyText->wipe();
    // The request wipes its own copy of the text when it ends.
    return SetPluginData(text).to_json_string();
}

void JobSchema::BindRecord(sqlite3_stmt* statement, const ScheduledJobInfo& record) {
    schema_binding::BindText(statement, Columns::JobID, zv::uuid::to_string(record.JobID));
    BindSchedule(statement, record.job);
    schema_binding::BindInt64(statement, Columns::LastExecution, record.LastExecution);
    schema_binding::BindInt64(statement, Columns::NextExecution, record.NextExecution);
}

void JobSchema::BindSchedule(sqlite3_stmt* statement, const ScheduledJob& job) {
    using namespace schema_binding;
    BindText(statement, Columns::Namespace, job.Job.JobNamespace);
    BindInt64(statement, Columns::Start, job.Start);
    BindInt64(statement, Columns::End, job.End);
    BindInt64(statement, Columns::Frequency, job.Frequency);
    // The plain description holds the job's credential: it lives only until
    // it is enciphered.
    std::string description = JobEngine::JobDescription::to_json(job.Job).write();
    std::string enciphered;
    try {
        enciphered = encrypt(description);
    } catch (...) {
        ywCore::WipeString(description);
        throw;
    }
    ywCore::WipeString(description);
    BindText(statement, Columns::JobDescription, enciphered);
    BindText(statement, Columns::NotificationAddress, job.NotificationAddress);
    BindText(statement, Columns::State, job.State);
    BindFlag(statement, Columns::OneShot, job.IsOneShot);
    BindInt64(statement, Columns::Delay, job.InitialWait);
    BindText(statement, Columns::CronExpression, job.CronExpression);
    BindFlag(statement, Columns::RunOnce, job.RunOnce);
    BindText(statement, Columns::TimeZone, job.TimeZone);
}

void JobSchema::BindExecution(sqlite3_stmt* statement, const ScheduledJobInfo& record) const {
    schema_binding::BindInt64(statement, Columns::LastExecution, record.LastExecution);
    schema_binding::BindInt64(statement, Columns::NextExecution, record.NextExecution);
    schema_binding::BindText(statement, Columns::JobID, zv::uuid::to_string(record.JobID));
}

void JobSchema::BindText(sqlite3_stmt* statement, const FieldSchema& field,
                         const std::string& text) const {
    schema_binding::BindText(statement, field, text);
}

void JobSchema::ReadRow(sqlite3_stmt* statement, ScheduledJobRow& row) {
    using namespace schema_binding;
    row.JobID = ColumnText(statement, Columns::JobID);
    row.Namespace = ColumnText(statement, Columns::Namespace);
    row.Start = ColumnInt64(statement, Columns::Start);
    row.End = ColumnInt64(statement, Columns::End);
    row.Frequency = ColumnInt64(statement, Columns::Frequency);
    if (const auto enciphered = ColumnText(statement, Columns::JobDescription)) {
        std::string plain;
        try {
            decrypt(plain, std::string(*enciphered));
        } catch (const JsonJobException& error) {
            // A key is installed but this value does not decipher under it
            // (a changed key, a damaged value): the row reads as the corrupt
            // job, which the queue removes. Without a key the error stands,
            // so that nothing is removed before the key has arrived.
            if (std::string(error.what()) != kDecryptionFailure) throw;
            plain = JobEngine::JobDescription::kUnreadableMarker;
        }
        row.set_job_description(std::move(plain));
    }
    row.NotificationAddress = ColumnText(statement, Columns::NotificationAddress);
    row.State = ColumnText(statement, Columns::State);
    row.OneShot = ColumnFlag(statement, Columns::OneShot);
    row.Delay = ColumnInt64(statement, Columns::Delay);
    row.CronExpression = ColumnText(statement, Columns::CronExpression);
    row.RunOnce = ColumnFlag(statement, Columns::RunOnce);
    row.TimeZone = ColumnText(statement, Columns::TimeZone);
    row.LastExecution = ColumnInt64(statement, Columns::LastExecution);
    row.NextExecution = ColumnInt64(statement, Columns::NextExecution);
}

ScheduledJobInfo_ptr_t JobSchema::ReadRecord(sqlite3_stmt* statement) {
    ScheduledJobRow row;
    ReadRow(statement, row);
    auto record = std::make_shared<ScheduledJobInfo>(row);
    ywCore::WipeString(row.DecipheredJobDescription);
    return record;
}

std::string JobSchema::RecordIdText(sqlite3_stmt* statement) const {
    try {
        const auto id = schema_binding::ColumnText(statement, Columns::JobID);
        return "JobId:" + (id ? std::string(*id) : std::string("???"));
    } catch (...) {
        return "JobId:???";
    }
}

}  // namespace JobEngine
