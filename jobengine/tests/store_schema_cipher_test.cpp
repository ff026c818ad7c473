// The JobDescription column's cipher: the key's states, the form of new
// values, values of the earlier form made by the openssl program, values
// that do not decipher, and how the row reader hands such a description on.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/text/codecs.h"
#include "jobengine/records/JobDescription.h"
#include "jobengine/records/JsonJobException.h"
#include "jobengine/tests/program_output.h"
#include "jobengine/tests/schema_sqlite_fixture.h"

namespace {

using JobEngine::JobSchema;
using JobEngine::JsonJobException;

// 48 fixed key bytes: 0x00..0x2f. Bytes 32-47 are the earlier form's IV.
std::vector<unsigned char> FixedKeyBytes(unsigned char first) {
    std::vector<unsigned char> bytes(48);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(first + i);
    return bytes;
}

std::string KeyText(unsigned char first) {
    return ywCore::Base64Encode(FixedKeyBytes(first), false);
}

std::string CipherError(const std::function<void()>& step) {
    try {
        step();
    } catch (const JsonJobException& error) {
        return error.what();
    }
    return "no error";
}

TEST(JobCipher, NoInstalledKeyRefusesBothWays) {
    JobSchema schema;
    std::string plain;
    const auto both = [&] {
        return std::vector<std::string>{CipherError([&] { schema.encrypt("x"); }), CipherError([&] {
                                            schema.decrypt(plain, std::string("v2:AAAA"));
                                        })};
    };
    const std::vector<std::string> expected{"Encryption failure, no key",
                                            "Decryption failure, no key"};
    EXPECT_EQ(both(), expected);
    // A key made but not yet confirmed by the agent is no key either.
    schema.GenerateSecret(false);
    EXPECT_EQ(both(), expected);
    ASSERT_TRUE(schema.SetSecret(KeyText(0), false));
    EXPECT_EQ(both(), expected);
}

TEST(JobCipher, AnInstalledKeyStaysAndGeneratedKeysAreFresh) {
    JobSchema schema;
    EXPECT_EQ(schema.CopySecret(), nullptr);
    std::set<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        schema.GenerateSecret(false);
        auto copy = schema.CopySecret();
        ASSERT_NE(copy, nullptr);
        const std::string text = copy->c_str();
        EXPECT_EQ(text.size(), 64u);
        EXPECT_EQ(ywCore::Base64Decode(text).size(), 48u);
        keys.insert(text);
    }
    EXPECT_EQ(keys.size(), 3u);
    ASSERT_TRUE(schema.SetSecret(KeyText(0), true));
    EXPECT_FALSE(schema.SetSecret(KeyText(1), true));
    EXPECT_STREQ(schema.CopySecret()->c_str(), KeyText(0).c_str());
    EXPECT_EQ(schema.KeyStoreBody(),
              R"({"PluginDataSec":{"EbtCoqxjr_8d1521g89k7m":")" + KeyText(0) + R"("}})");
    EXPECT_EQ(schema.KeyRequestBody(), R"({"PluginDataSec":["EbtCoqxjr_8d1521g89k7m"]})");
}

TEST(JobCipher, NewValuesCarryTheirOwnVector) {
    JobSchema schema;
    ASSERT_TRUE(schema.SetSecret(KeyText(0), true));
    struct {
        std::string plain;
        std::size_t length;
    } cases[] = {{"", 47},
                 {"0123456789abcdef", 67},
                 {"fifteen chars..", 47},
                 {std::string(1000, 'j') + "\xc3\xa9", 0}};
    for (const auto& c : cases) {
        const std::string first = schema.encrypt(c.plain);
        const std::string second = schema.encrypt(c.plain);
        EXPECT_EQ(first.substr(0, 3), "v2:");
        if (c.length != 0) {
            EXPECT_EQ(first.size(), c.length) << c.plain;
        }
        EXPECT_NE(first, second) << c.plain;
        std::string plain = "left over";
        schema.decrypt(plain, first);
        EXPECT_EQ(plain, c.plain);
        schema.decrypt(plain, second.c_str());
        EXPECT_EQ(plain, c.plain);
    }
}

TEST(JobCipher, MalformedNewValuesAreDecryptionFailures) {
    JobSchema schema;
    ASSERT_TRUE(schema.SetSecret(KeyText(0), true));
    const std::string good = schema.encrypt("plain");
    const std::vector<unsigned char> bytes = ywCore::Base64Decode(good.substr(3));
    const auto value = [&](std::size_t length) {
        return "v2:" + ywCore::Base64Encode(bytes.data(), length, false);
    };
    std::string plain;
    for (const std::string& bad :
         {value(16), value(31), value(40), value(0), std::string("v2:not*base64"),
          std::string("v2:"), std::string("")}) {
        EXPECT_EQ(CipherError([&] { schema.decrypt(plain, bad); }), "Decryption failure") << bad;
    }
    EXPECT_EQ(CipherError([&] { schema.decrypt(plain, static_cast<const char*>(nullptr)); }),
              "Decryption failure");
}

// A value of the earlier form: AES-256-CBC under key bytes 0-31 with bytes
// 32-47 as IV, made by the openssl program.
class LegacyValue : public ::testing::Test {
protected:
    void SetUp() override {
        const auto key = FixedKeyBytes(0);
        const std::string input = folder.str("plain.json");
        zvtest::WriteFile(input, kPlain);
        const auto made = jobengine_test::RunProgram(
            {"openssl", "enc", "-aes-256-cbc", "-K",
             ywCore::BytesToHexString(key.data(), 32, false, false), "-iv",
             ywCore::BytesToHexString(key.data() + 32, 16, false, false), "-in", input, "-base64",
             "-A"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        enciphered = made.out.substr(0, made.out.find('\n'));
        ASSERT_FALSE(enciphered.empty());
    }
    const std::string kPlain = R"({"JobNamespace":"n","JobType":"Script"})";
    zvtest::TempFolder folder{"zv-jcipher"};
    std::string enciphered;
};

TEST_F(LegacyValue, DeciphersUnderItsKeyAndFailsUnderAnother) {
    JobSchema schema;
    ASSERT_TRUE(schema.SetSecret(KeyText(0), true));
    std::string plain;
    schema.decrypt(plain, enciphered);
    EXPECT_EQ(plain, kPlain);

    JobSchema other;
    ASSERT_TRUE(other.SetSecret(KeyText(100), true));
    EXPECT_EQ(CipherError([&] { other.decrypt(plain, enciphered); }), "Decryption failure");
}

// Rows in a real table: what the column holds, and what the reader makes
// of a description that does not decipher.
class CipherRows : public jobengine_test::SchemaDatabase {
protected:
    JobEngine::ScheduledJobInfo Job() {
        JobEngine::ScheduledJobInfo info;
        info.JobID = zv::uuid::FromText("0f0e0d0c-0b0a-4908-8706-050403020100");
        info.job.Job.JobType = "Script";
        info.job.NotificationAddress = "n";
        return info;
    }

    void InsertWith(JobSchema& schema, const JobEngine::ScheduledJobInfo& info) {
        const auto insert = Prepare(schema.InsertRecordSQL());
        schema.BindRecord(insert.get(), info);
        Run(insert);
    }

    jobengine_test::SqliteStatement SelectAll() {
        auto select = Prepare(jobs.SelectRecordsSQL());
        EXPECT_EQ(sqlite3_step(select.get()), SQLITE_ROW);
        return select;
    }
};

TEST_F(CipherRows, TheColumnHoldsOnlyTheEncipheredForm) {
    ASSERT_TRUE(jobs.SetSecret(KeyText(0), true));
    InsertWith(jobs, Job());
    const auto stored = jobengine_test::RunProgram(
        {"sqlite3", path,
         "select substr(JobDescription, 1, 3), instr(JobDescription, 'JobType'), "
         "instr(JobDescription, 'Script') from ScheduledJobs;"});
    EXPECT_EQ(stored.out, "v2:|0|0\n") << stored.err;
}

TEST_F(CipherRows, StoringWithoutKeyFails) {
    const auto insert = Prepare(jobs.InsertRecordSQL());
    EXPECT_EQ(CipherError([&] { jobs.BindRecord(insert.get(), Job()); }),
              "Encryption failure, no key");
}

TEST_F(CipherRows, AnotherKeysDescriptionReadsAsCorruptButNoKeyStillFails) {
    JobSchema writer;
    ASSERT_TRUE(writer.SetSecret(KeyText(100), true));
    InsertWith(writer, Job());
    // A value with a random vector deciphers under a wrong key into
    // passable padding about once in 256 tries, so the row gets a fixed one:
    // the earlier form under key 100 (openssl enc with its bytes 32-47 as
    // IV), whose padding fails under key 0.
    const std::string kLegacyUnderKey100 =
        "q8RiMO4ZyVnzea6zKRpecFN6VpOEPTcurarEEIvNt6NvH6RCmHXBvDwNdRRwKWy1";
    std::string plain;
    writer.decrypt(plain, kLegacyUnderKey100);
    ASSERT_EQ(plain, R"({"JobNamespace":"n","JobType":"Script"})");
    Run(Prepare("UPDATE ScheduledJobs SET JobDescription = '" + kLegacyUnderKey100 + "';"));

    // No key yet: the row cannot be read at all, so nothing deletes it.
    {
        const auto select = SelectAll();
        JobEngine::ScheduledJobRow row;
        EXPECT_EQ(CipherError([&] { jobs.ReadRow(select.get(), row); }),
                  "Decryption failure, no key");
    }
    ASSERT_TRUE(jobs.SetSecret(KeyText(0), true));
    const auto select = SelectAll();
    JobEngine::ScheduledJobRow row;
    jobs.ReadRow(select.get(), row);
    ASSERT_NE(row.JobDescription, nullptr);
    EXPECT_EQ(*row.JobDescription, "<unreadble>");
    const auto record = jobs.ReadRecord(select.get());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->job.Job.JobType, "Corrupt");
    EXPECT_EQ(zv::uuid::to_string(record->JobID), "0f0e0d0c-0b0a-4908-8706-050403020100");
}

}  // namespace
