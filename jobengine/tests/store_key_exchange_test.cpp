// The store's side of the database key's exchange with the agent: only the
// answer to the one request in flight is taken; a first start makes a key,
// has the agent keep it and installs only the agent's copy; a later start
// installs the agent's key; every answer that cannot be used ends the engine
// with no key installed and nothing more sent.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/text/codecs.h"
#include "core/text/rjson.h"
#include "jobengine/records/JobDescription.h"
#include "jobengine/records/ScheduledJob.h"
#include "jobengine/store/ScheduledJobStore.h"
#include "jobengine/tests/app_engine_support.h"
#include "jobengine/tests/schema_sqlite_fixture.h"

namespace {

using apptest::KeyAnswerData;
using apptest::KeyOfBytes;

class KeyExchangeTest : public apptest::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        FreshStore();
    }
    void TearDown() override {
        store.reset();
        EngineFixture::TearDown();
    }
    // A new store over a new database file (or the one named), as at a
    // start; the log and the events start empty.
    void FreshStore(const std::string& path = std::string()) {
        store.reset();
        {
            std::lock_guard<std::mutex> lock(m_eventsLock);
            m_events.clear();
        }
        zvtest::ClearLog();
        store = std::make_unique<JobEngine::ScheduledJobStore>();
        store->SetStartCallback([this](int event) {
            std::lock_guard<std::mutex> lock(m_eventsLock);
            m_events.push_back(event);
        });
        ASSERT_TRUE(
            store->Open(path.empty() ? root.str("jobs" + std::to_string(++m_stores) + ".db") : path,
                        false, false));
    }
    std::vector<int> Events() {
        std::lock_guard<std::mutex> lock(m_eventsLock);
        return m_events;
    }
    // Whether the store can encipher, that is has a key installed.
    bool KeyInstalled() {
        try {
            static_cast<void>(store->JobsSchema()->encrypt("probe"));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    // The key text of a "SetAgentConfigData" body.
    static std::string KeyOfStoreBody(const std::string& body) {
        return zv::rjson::parse(body).at("PluginDataSec").at(apptest::kKeyEntry).to_string();
    }
    // Takes the answer to the last request, as the message handler does.
    void AnswerLastWith(const std::string& data) {
        ASSERT_TRUE(store->TakeKeyAnswer(requests.Last().id));
        store->HandleGetAgentConfigDataResponse(data);
    }
    // Goes through a first start up to the key made and sent; its text.
    std::string MakeKey() {
        AnswerLastWith("{\"PluginDataSec\":{}}");
        const auto sent = requests.Last();
        EXPECT_EQ("SetAgentConfigData", sent.type);
        return KeyOfStoreBody(sent.data);
    }

    std::unique_ptr<JobEngine::ScheduledJobStore> store;

private:
    int m_stores = 0;
    std::mutex m_eventsLock;
    std::vector<int> m_events;
};

TEST_F(KeyExchangeTest, OnlyTheAnswerToThePendingRequestIsTaken) {
    const auto request = requests.Last();
    ASSERT_EQ("GetAgentConfigData", request.type);
    EXPECT_EQ(std::string("{\"PluginDataSec\":[\"") + apptest::kKeyEntry + "\"]}", request.data);
    EXPECT_FALSE(request.id.empty());
    EXPECT_FALSE(store->TakeKeyAnswer(""));
    EXPECT_FALSE(store->TakeKeyAnswer("another-id"));
    EXPECT_TRUE(store->TakeKeyAnswer(request.id));
    // A duplicate of the same answer.
    EXPECT_FALSE(store->TakeKeyAnswer(request.id));
}

TEST_F(KeyExchangeTest, FirstStartInstallsOnlyTheAgentsCopyOfTheKeyItMade) {
    const std::string made = MakeKey();
    ASSERT_EQ(64u, made.size());
    EXPECT_EQ(48u, ywCore::Base64Decode(made).size());
    // Made, but not installed until the agent has returned it.
    EXPECT_FALSE(KeyInstalled());
    EXPECT_TRUE(Events().empty());
    // The answer to the key request is no longer taken.
    EXPECT_FALSE(store->TakeKeyAnswer(requests.OfType("GetAgentConfigData").front().id));

    ASSERT_TRUE(store->TakeKeyAnswer(requests.Last().id));
    store->HandleSetAgentConfigDataResponse();
    const auto again = requests.Last();
    EXPECT_EQ("GetAgentConfigData", again.type);
    EXPECT_EQ(requests.OfType("GetAgentConfigData").front().data, again.data);
    EXPECT_EQ(3u, requests.All().size());

    AnswerLastWith(KeyAnswerData(made));
    EXPECT_EQ(1u, CountLines("Setting db key"));
    EXPECT_TRUE(KeyInstalled());
    EXPECT_EQ(std::vector<int>{4}, Events());
    EXPECT_EQ(3u, requests.All().size());
    EXPECT_EQ(0u, CountLines("Invalid jobengine db key"));
}

TEST_F(KeyExchangeTest, EveryRunMakesAKeyOfItsOwn) {
    const std::string first = MakeKey();
    FreshStore();
    EXPECT_NE(first, MakeKey());
}

TEST_F(KeyExchangeTest, LaterStartInstallsTheAgentsKey) {
    const std::string key = KeyOfBytes(48);
    AnswerLastWith(KeyAnswerData(key));
    EXPECT_EQ(1u, CountLines("Setting db key"));
    EXPECT_TRUE(KeyInstalled());
    EXPECT_EQ(std::vector<int>{4}, Events());
    EXPECT_EQ(1u, requests.All().size());
    // The same key in a later accepted answer keeps the key and raises the
    // event again.
    const std::string enciphered = store->JobsSchema()->encrypt("text");
    store->HandleSetAgentConfigDataResponse();
    AnswerLastWith(KeyAnswerData(key));
    EXPECT_EQ(1u, CountLines("Setting db key"));
    EXPECT_EQ((std::vector<int>{4, 4}), Events());
    std::string plain;
    store->JobsSchema()->decrypt(plain, enciphered);
    EXPECT_EQ("text", plain);
}

TEST_F(KeyExchangeTest, AnswersWithoutAKeyMakeOne) {
    const std::string entry = apptest::kKeyEntry;
    std::string upper = entry;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& data : std::vector<std::string>{
             std::string("{\"PluginDataSec\":{}}"), "{\"PluginDataSec\":{\"" + entry + "\":\"\"}}",
             std::string("{\"PluginDataSec\":{\"other\":\"x\"}}"),
             // Names are compared exactly.
             "{\"PluginDataSec\":{\"" + upper + "\":\"" + KeyOfBytes(48) + "\"}}"}) {
        SCOPED_TRACE(data);
        FreshStore();
        AnswerLastWith(data);
        const auto sent = requests.Last();
        EXPECT_EQ("SetAgentConfigData", sent.type);
        EXPECT_EQ(64u, KeyOfStoreBody(sent.data).size());
        EXPECT_FALSE(KeyInstalled());
        EXPECT_TRUE(Events().empty());
    }
}

struct RefusedAnswer {
    const char* name;
    // Whether a key was made in this run before the answer.
    bool afterMade;
    std::string data;
    std::string line;
};

TEST_F(KeyExchangeTest, AnswersThatCannotBeUsedEndTheEngineWithNoKey) {
    const std::string unexpected = "Unexpected exception receiving db key: ";
    const std::vector<RefusedAnswer> cases = {
        {"another valid key after one was made", true, KeyAnswerData(KeyOfBytes(48, 'Z')),
         "Invalid jobengine db key"},
        {"47 bytes", false, KeyAnswerData(KeyOfBytes(47)), "Invalid jobengine db key"},
        {"49 bytes", false, KeyAnswerData(KeyOfBytes(49)), "Invalid jobengine db key"},
        {"47 bytes after one was made", true, KeyAnswerData(KeyOfBytes(47)),
         "Invalid jobengine db key"},
        {"no PluginDataSec", false, "{\"Other\":{}}", unexpected + "Key not found"},
        {"not an object", false, "[]", unexpected + "Not an object"},
        {"entry not a text", false,
         std::string("{\"PluginDataSec\":{\"") + apptest::kKeyEntry + "\":5}}",
         unexpected + "JSON value is not a string.  Cannot convert it to a string."},
    };
    LowerTerminateDelay();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshStore();
        if (c.afterMade) {
            MakeKey();
            ASSERT_TRUE(store->TakeKeyAnswer(requests.Last().id));
            store->HandleSetAgentConfigDataResponse();
        }
        const std::size_t sent = requests.All().size();
        AnswerLastWith(c.data);
        EXPECT_EQ(1u, CountLines(c.line));
        EXPECT_TRUE(TakeTermination());
        EXPECT_FALSE(KeyInstalled());
        EXPECT_TRUE(Events().empty());
        EXPECT_EQ(0u, CountLines("Setting db key"));
        EXPECT_EQ(sent, requests.All().size());
    }
}

// The first column of the query's first row, "" when it has none.
std::string QueryText(const std::string& path, const std::string& sql) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    const jobengine_test::SqliteDb db(raw);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &statement, nullptr))
        << sqlite3_errmsg(db.get());
    const jobengine_test::SqliteStatement owned(statement);
    const int rc = sqlite3_step(statement);
    EXPECT_TRUE(rc == SQLITE_ROW || rc == SQLITE_DONE) << sqlite3_errmsg(db.get());
    const unsigned char* text = rc == SQLITE_ROW ? sqlite3_column_text(statement, 0) : nullptr;
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// A "v2:" value whose padding checks under the key text's cipher key, as
// about one random value in 256 does: deciphered, it is no job description.
std::string PaddedByChanceUnder(const std::string& keyText) {
    const std::vector<unsigned char> key = ywCore::Base64Decode(keyText);
    std::vector<unsigned char> value(32);
    std::vector<unsigned char> plain(value.size() + 16);
    for (;;) {
        EXPECT_EQ(1, RAND_bytes(value.data(), static_cast<int>(value.size())));
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(
            EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
        int written = 0;
        int last = 0;
        if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(),
                               value.data()) == 1 &&
            EVP_DecryptUpdate(context.get(), plain.data(), &written, value.data() + 16, 16) == 1 &&
            EVP_DecryptFinal_ex(context.get(), plain.data() + written, &last) == 1) {
            return "v2:" + ywCore::Base64Encode(value, false);
        }
    }
}

// The two lines of a wrong key, with the number of stored jobs.
std::string WrongByCheckLine(int jobs) {
    return "Wrong jobengine db key: the key the agent holds fails the job database's key check, "
           "so it is not the key the database was made with ([" +
           std::to_string(jobs) +
           "] stored jobs); every job is kept and the scheduler is not started";
}
std::string WrongByJobsLine(int jobs) {
    return "Wrong jobengine db key: none of the [" + std::to_string(jobs) +
           "] stored jobs deciphers under the key the agent holds, which is not the key they "
           "were stored with; every job is kept and the scheduler is not started";
}

// Whether the key is the database's: once a key has been taken (its check
// value kept in the database), the check value alone decides, so that a
// damaged job is only a damaged job; a database that holds no job takes
// another key (nothing is kept under the old one) and its value. A database made before it kept the
// value is judged by its jobs once: a key under which none deciphers is refused (the agent's entry
// was replaced or lost), and a key that fits gets its value written. A
// refused key is not installed, every job stays, and nothing is written.
TEST_F(KeyExchangeTest, TheKeyCheckValueDecidesAWrongKeyAndADamagedJobIsNoWrongKey) {
    const std::string stored = KeyOfBytes(48, 'S');
    const std::string other = KeyOfBytes(48, 'O');
    enum Damage { kNone, kPrefixed, kOneCharacter, kPaddedByChance, kCheckValue };
    const struct {
        const char* name;
        bool checked;  // the database was made by a start that took `stored`
        int jobs;
        Damage damage;  // done to the first job's description
        std::string answered;
        bool accepted;
    } cases[] = {
        {"checked: no job, the key it was made with", true, 0, kNone, stored, true},
        {"checked: no job, another key", true, 0, kNone, other, true},
        {"checked: one job, another key", true, 1, kNone, other, false},
        {"checked: the key they were stored with", true, 2, kNone, stored, true},
        {"checked: the only job with one character changed", true, 1, kOneCharacter, stored, true},
        {"checked: the only job no longer deciphers", true, 1, kPrefixed, stored, true},
        // The jobs tell a damaged value from a wrong key.
        {"checked: the value damaged, the key they were stored with", true, 2, kCheckValue, stored,
         true},
        {"checked: the value damaged, another key", true, 2, kCheckValue, other, false},
        {"unchecked: no job stored", false, 0, kNone, other, true},
        {"unchecked: every job under another key", false, 2, kNone, other, false},
        {"unchecked: one job under another key", false, 1, kNone, other, false},
        {"unchecked: the key they were stored with", false, 2, kNone, stored, true},
        {"unchecked: one of two damaged", false, 2, kPrefixed, stored, true},
        {"unchecked: the only one damaged", false, 1, kPrefixed, stored, false},
        // Padding that checks by chance does not make a job readable.
        {"unchecked: one of two padded by chance under another key", false, 2, kPaddedByChance,
         other, false},
    };
    LowerTerminateDelay();
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root.str("stored" + std::to_string(++made) + ".db");
        {
            JobEngine::ScheduledJobStore filler;
            if (c.checked) {
                ASSERT_TRUE(filler.Open(path, false, false));
                filler.HandleGetAgentConfigDataResponse(KeyAnswerData(stored));
            } else {
                ASSERT_TRUE(filler.SetSecret(stored));
                ASSERT_TRUE(filler.Open(path, false, false));
            }
            for (int i = 0; i < c.jobs; ++i) {
                JobEngine::ScheduledJob job;
                job.Job.JobType = "Script";
                job.NotificationAddress = "notify@example";
                job.Frequency = 60;
                ASSERT_TRUE(filler.AddJob(zv::uuid::Generate(), job));
            }
        }
        const std::string keyCheck = "SELECT Value FROM KeyCheck;";
        std::string before = QueryText(path, keyCheck);
        ASSERT_EQ(c.checked, !before.empty());
        // As a database of an engine that kept no check value.
        if (!c.checked) QueryText(path, "DROP TABLE KeyCheck;");
        const std::string first = " WHERE rowid = (SELECT min(rowid) FROM ScheduledJobs);";
        if (c.damage == kPrefixed) {
            QueryText(path,
                      "UPDATE ScheduledJobs SET JobDescription = 'v2:' || JobDescription" + first);
        } else if (c.damage == kOneCharacter) {
            // Inside the ciphertext, past the vector: the padding still checks.
            QueryText(path,
                      "UPDATE ScheduledJobs SET JobDescription = substr(JobDescription, 1, 40) || "
                      "(CASE substr(JobDescription, 41, 1) WHEN 'A' THEN 'B' ELSE 'A' END) || "
                      "substr(JobDescription, 42)" +
                          first);
        } else if (c.damage == kCheckValue) {
            QueryText(path, "UPDATE KeyCheck SET Value = 'hmac-sha256:' || substr(Value, 14);");
        } else if (c.damage == kPaddedByChance) {
            QueryText(path, "UPDATE ScheduledJobs SET JobDescription = '" +
                                PaddedByChanceUnder(other) + "'" + first);
        }
        if (c.damage == kCheckValue) before = QueryText(path, keyCheck);
        FreshStore(path);
        AnswerLastWith(KeyAnswerData(c.answered));
        EXPECT_EQ(c.accepted, KeyInstalled());
        EXPECT_EQ(c.accepted ? std::vector<int>{4} : std::vector<int>(), Events());
        EXPECT_EQ(c.accepted ? 0u : 1u,
                  CountLines(c.checked ? WrongByCheckLine(c.jobs) : WrongByJobsLine(c.jobs)));
        EXPECT_EQ(c.accepted ? 0u : 1u, zvtest::LinesContaining("Wrong jobengine db key: ").size());
        EXPECT_EQ(!c.accepted, TakeTermination());
        if (c.accepted && c.damage != kNone && c.damage != kCheckValue) {
            // The damaged job reads as the corrupt job the queue removes.
            const auto jobs = store->EnumerateScheduledJobs();
            ASSERT_EQ(static_cast<std::size_t>(c.jobs), jobs.size());
            EXPECT_EQ(JobEngine::JobDescription::kCorruptJobType, jobs.front()->job.Job.JobType);
        }
        const std::string answeredCheck = store->JobsSchema()->KeyCheckValue(c.answered);
        store.reset();
        EXPECT_EQ(std::to_string(c.jobs), QueryText(path, "SELECT count(*) FROM ScheduledJobs;"));
        // The value is written once, by the first start that takes a key,
        // and names that key only.
        const std::string after = QueryText(path, keyCheck);
        if (!c.accepted || (c.checked && c.answered == stored && c.damage != kCheckValue)) {
            EXPECT_EQ(before, after);
        } else {
            EXPECT_EQ(answeredCheck, after);
        }
        EXPECT_EQ(!after.empty(), c.checked || c.accepted);
    }
}

// The check value is a keyed digest: equal for one key, different for
// another, and nothing a text that is no key of 48 bytes matches.
TEST_F(KeyExchangeTest, TheKeyCheckValueNamesOneKey) {
    const auto& schema = *store->JobsSchema();
    const std::string value = schema.KeyCheckValue(KeyOfBytes(48, 'S'));
    EXPECT_EQ(0u, value.rfind("hmac-sha256:", 0));
    EXPECT_EQ(32u, ywCore::Base64Decode(value.substr(12)).size());
    EXPECT_EQ(value, schema.KeyCheckValue(KeyOfBytes(48, 'S')));
    EXPECT_TRUE(schema.KeyCheckMatches(KeyOfBytes(48, 'S'), value));
    EXPECT_FALSE(schema.KeyCheckMatches(KeyOfBytes(48, 'O'), value));
    EXPECT_FALSE(schema.KeyCheckMatches(KeyOfBytes(48, 'S'), value.substr(0, value.size() - 1)));
    EXPECT_FALSE(schema.KeyCheckMatches(KeyOfBytes(48, 'S'), ""));
    EXPECT_EQ("", schema.KeyCheckValue(KeyOfBytes(47)));
    EXPECT_FALSE(schema.KeyCheckMatches(KeyOfBytes(47), schema.KeyCheckValue(KeyOfBytes(47))));
}

TEST_F(KeyExchangeTest, UnreadableAnswerEndsTheEngineWithTheParsersText) {
    LowerTerminateDelay();
    AnswerLastWith("{");
    const auto lines = zvtest::LinesContaining("Unexpected exception receiving db key: ");
    ASSERT_EQ(1u, lines.size());
    EXPECT_GT(lines[0].text.size(), std::string("Unexpected exception receiving db key: ").size());
    EXPECT_TRUE(TakeTermination());
    EXPECT_EQ(1u, requests.All().size());
}

TEST_F(KeyExchangeTest, FailedSendsOfTheKeyRequests) {
    LowerTerminateDelay();
    requests.FailWith("send refused");
    // The made key cannot reach the agent: the engine cannot go on.
    AnswerLastWith("{\"PluginDataSec\":{}}");
    EXPECT_EQ(1u, CountLines("Unexpected exception receiving db key: send refused"));
    EXPECT_TRUE(TakeTermination());
    zvtest::ClearLog();
    // The repeated key request's failure is logged under the handler's
    // signature and nothing else happens.
    store->HandleSetAgentConfigDataResponse();
    const auto lines = zvtest::LinesContaining("send refused");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].site.find("HandleSetAgentConfigDataResponse()"));
    EXPECT_FALSE(zvtest::AnyLogContains("Terminating job engine"));
}

}  // namespace
