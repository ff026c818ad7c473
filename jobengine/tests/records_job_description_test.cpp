// The job description: its JSON form, the reading of stored texts and the
// masking of log copies.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/errors/BasicException.h"
#include "core/text/rjson.h"
#include "jobengine/records/JobDescription.h"
#include "jobengine/records/JsonValues.h"
#include "tests/support/log_capture.h"

namespace {

using JobEngine::JobDescription;

const char kDefaultDescriptionText[] =
    R"({"JobNamespace":"Unknown","JobType":"Unknown","Timeout":"00:05:00","ResultTTL":"00:05:00",)"
    R"("JobConfiguration":"","Credential":null,"priority":"Normal",)"
    R"("hostAddress":{"address":"","addressType":"None"}})";

// A description text with the given members in place of the defaults'.
std::string DescriptionWith(const std::string& replaced, const std::string& value) {
    zv::rjson object = zv::rjson::parse(kDefaultDescriptionText);
    if (value.empty()) {
        zv::rjson copy = zv::rjson::object();
        object.for_each_member([&](const std::string& name, zv::rjson member) {
            if (name != replaced) copy.add(name, member);
        });
        return copy.write();
    }
    object.at(replaced).assign(zv::rjson::parse(value));
    return object.write();
}

std::string DescriptionRoundTrip(const std::string& text) {
    return JobDescription::to_json(JobDescription::from_json(zv::rjson::parse(text))).write();
}

TEST(JobDescriptionJson, DefaultWritesEveryMemberInOrder) {
    EXPECT_EQ(JobDescription::to_json(JobDescription()).write(), kDefaultDescriptionText);
}

TEST(JobDescriptionJson, MembersReadAndWriteBack) {
    const struct {
        const char* member;
        const char* value;        // JSON; empty: the member left out
        const char* member_back;  // the member as written back
    } cases[] = {
        {"priority", R"("high")", R"("None")"},
        {"priority", R"("None")", R"("None")"},
        {"priority", R"("High")", R"("High")"},
        {"priority", "null", R"("None")"},
        {"hostAddress", "", R"({"address":"","addressType":"None"})"},
        {"hostAddress", "null", R"({"address":"","addressType":"None"})"},
        {"hostAddress", R"({"address":"h","addressType":"dnsfqn"})",
         R"({"address":"h","addressType":"None"})"},
        {"hostAddress", R"({"address":"::1","addressType":"IPv6"})",
         R"({"address":"::1","addressType":"IPv6"})"},
        {"hostAddress", R"({"address":"a","addressType":"NetbiosComputerName"})",
         R"({"address":"a","addressType":"NetbiosComputerName"})"},
        {"hostAddress", R"({"address":"a","addressType":"DnsHostname"})",
         R"({"address":"a","addressType":"DnsHostname"})"},
        {"hostAddress", R"({"address":"a","addressType":"DnsFQN"})",
         R"({"address":"a","addressType":"DnsFQN"})"},
        {"hostAddress", R"({"address":"a","addressType":"IPv4"})",
         R"({"address":"a","addressType":"IPv4"})"},
        {"Timeout", R"("1.01:01:01")", R"("1.01:01:01")"},
        {"Timeout", R"("02:03")", R"("00:02:03")"},
        {"Timeout", "null", R"("00:00:00")"},
        {"ResultTTL", R"("24855.03:14:08")", R"("24855.03:14:08")"},
        {"JobConfiguration", R"("{\"port\":5}")", R"("{\"port\":5}")"},
        {"Credential", "7", "7"},
        {"Credential", R"("secret")", R"("secret")"},
        {"Credential", R"({"user":"u","password":"p","n":[1,2.5,-3]})",
         R"({"user":"u","password":"p","n":[1,2.5,-3]})"},
        {"JobNamespace", "null", R"("")"},
    };
    for (const auto& c : cases) {
        const std::string written = DescriptionRoundTrip(DescriptionWith(c.member, c.value));
        const zv::rjson back = zv::rjson::parse(written);
        EXPECT_EQ(back.at(c.member).write(), c.member_back) << c.member << " " << c.value;
    }
    const JobDescription read =
        JobDescription::from_json(zv::rjson::parse(DescriptionWith("Timeout", R"("1.01:01:01")")));
    EXPECT_EQ(read.Timeout, 90061);
}

TEST(JobDescriptionJson, ReadErrorsReachTheCaller) {
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {DescriptionWith("JobType", ""), "Key not found"},
        {DescriptionWith("Credential", ""), "Key not found"},
        {DescriptionWith("hostAddress", R"({"address":"a"})"), "Key not found"},
        {DescriptionWith("hostAddress", "[1]"), "Not an object"},
        {DescriptionWith("JobType", "5"),
         "JSON value is not a string.  Cannot convert it to a string."},
        {DescriptionWith("priority", "true"),
         "JSON value is not a string.  Cannot convert it to a string."},
        {DescriptionWith("Timeout", R"("x")"), "stol"},
        {"[]", "Not an object"},
    };
    for (const auto& c : cases) {
        try {
            JobDescription::from_json(zv::rjson::parse(c.text));
            ADD_FAILURE() << "read " << c.text;
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.message) << c.text;
        }
    }
}

class JobDescriptionStored : public zvtest::FreshLogCaptureTest {};

TEST_F(JobDescriptionStored, UnreadableTextsGiveTheCorruptDescription) {
    const struct {
        const char* text;
        bool logged;
    } cases[] = {
        {"<unreadble>", false}, {"{}", true}, {"[1,2]", true}, {"", true}, {"{} {}", true}};
    for (const auto& c : cases) {
        zvtest::ClearLog();
        const JobDescription read = JobDescription::from_job_detail_json(c.text);
        EXPECT_EQ(JobDescription::to_json(read).write(), DescriptionWith("JobType", R"("Corrupt")"))
            << c.text;
        EXPECT_EQ(zvtest::LinesContaining("Couldn't parse job description").size(),
                  c.logged ? 1u : 0u)
            << c.text;
    }
    EXPECT_THROW(JobDescription::from_job_detail_json(DescriptionWith("JobType", "5")),
                 std::invalid_argument);
    const JobDescription stored =
        JobDescription::from_job_detail_json(" " + DescriptionWith("JobType", R"("Ping")") + "\n");
    EXPECT_EQ(stored.JobType, "Ping");
}

class JobDescriptionRedaction : public zvtest::FreshLogCaptureTest {
protected:
    // The log copy of a description, masked at the given logger mask.
    std::string Masked(const std::string& text, std::uint64_t mask) {
        zvtest::StartLogCapture(mask);
        zv::rjson copy = zv::rjson::parse(text);
        JobDescription::remove_credentials(copy);
        return copy.write();
    }
};

TEST_F(JobDescriptionRedaction, CredentialsAndConfigurationMaskedByLevel) {
    const std::string text =
        DescriptionWith("Credential", R"({"user":"u","secret":"s"})")
            .replace(0, 1, R"({"apiKey":"k","nested":[{"Password":"p","port":1}],)");
    const std::string withConfiguration = [&] {
        zv::rjson object = zv::rjson::parse(text);
        object.at("JobConfiguration")
            .set_string(R"({"password":"p","token":"t","ClientSecret":"c","port":8080})");
        return object.write();
    }();
    const std::string info = Masked(withConfiguration, 0x1C);
    const zv::rjson atInfo = zv::rjson::parse(info);
    EXPECT_EQ(atInfo.at("Credential").to_string(), JobEngine::kRedactedText);
    EXPECT_EQ(atInfo.at("JobConfiguration").to_string(), JobEngine::kRedactedText);
    EXPECT_EQ(atInfo.at("apiKey").to_string(), JobEngine::kRedactedText);
    EXPECT_EQ(atInfo.at("nested").write(), R"([{"Password":"###-REDACTED-###","port":1}])");

    const zv::rjson atVerbose = zv::rjson::parse(Masked(withConfiguration, 0x1F));
    EXPECT_EQ(atVerbose.at("Credential").to_string(), JobEngine::kRedactedText);
    EXPECT_EQ(atVerbose.at("JobConfiguration").write(),
              R"({"password":"###-REDACTED-###","token":"###-REDACTED-###",)"
              R"("ClientSecret":"###-REDACTED-###","port":8080})");
    // Member order stays.
    std::string names;
    zv::rjson(atVerbose).for_each_member(
        [&](const std::string& name, zv::rjson) { names += name + ","; });
    EXPECT_EQ(names,
              "apiKey,nested,JobNamespace,JobType,Timeout,ResultTTL,JobConfiguration,Credential,"
              "priority,hostAddress,");
    EXPECT_FALSE(zvtest::AnyLogContains("Couldn't redact"));
}

TEST_F(JobDescriptionRedaction, ConfigurationThatIsNoJsonAtVerboseLevel) {
    const struct {
        const char* configuration;
        const char* parse_error;
    } cases[] = {{"not json", "Invalid value."}, {"", "The document is empty."}};
    for (const auto& c : cases) {
        zv::rjson object = zv::rjson::parse(kDefaultDescriptionText);
        object.at("JobConfiguration").set_string(c.configuration);
        const zv::rjson masked = zv::rjson::parse(Masked(object.write(), 0x1F));
        EXPECT_EQ(masked.at("JobConfiguration").to_string(),
                  "###-Unexpected serialization exception-###");
        const auto warnings = zvtest::LinesContaining("Couldn't redact logging data: ");
        ASSERT_EQ(warnings.size(), 1u) << c.configuration;
        EXPECT_EQ(warnings[0].level, ywCore::logger::warning);
        EXPECT_EQ(warnings[0].text, std::string("Couldn't redact logging data: ") + c.parse_error);
    }
    // A missing configuration is added: null at verbose level, the mask
    // otherwise.
    const std::string without = DescriptionWith("JobConfiguration", "");
    EXPECT_EQ(zv::rjson::parse(Masked(without, 0x1F)).at("JobConfiguration").write(), "null");
    EXPECT_EQ(zv::rjson::parse(Masked(without, 0x1C)).at("JobConfiguration").to_string(),
              JobEngine::kRedactedText);
    // A value that is no object cannot be masked: the caller hears of it.
    zvtest::StartLogCapture(0x1F);
    zv::rjson null_value;
    EXPECT_THROW(JobDescription::remove_credentials(null_value), zv::basic_exception<std::string>);
}

// A text may repeat a member: the log copy writes every one, so every
// "JobConfiguration" is masked, not only the first that the reader takes.
TEST_F(JobDescriptionRedaction, RepeatedConfigurationMembersAreAllMasked) {
    const std::string text =
        DescriptionWith("JobConfiguration", R"("{\"password\":\"first-p\",\"port\":1}")")
            .replace(0, 1, R"({"JobConfiguration":"{\"password\":\"second-p\"}",)");
    const std::string info = Masked(text, 0x1C);
    EXPECT_EQ(std::string::npos, info.find("first-p")) << info;
    EXPECT_EQ(std::string::npos, info.find("second-p")) << info;
    EXPECT_EQ(2u, [&] {
        std::size_t count = 0;
        zv::rjson(zv::rjson::parse(info))
            .for_each_member([&](const std::string& name, zv::rjson v) {
                if (name == "JobConfiguration" && v.to_string() == JobEngine::kRedactedText)
                    ++count;
            });
        return count;
    }());
    const std::string verbose = Masked(text, 0x1F);
    EXPECT_EQ(std::string::npos, verbose.find("first-p")) << verbose;
    EXPECT_EQ(std::string::npos, verbose.find("second-p")) << verbose;
    EXPECT_NE(std::string::npos, verbose.find(R"("port":1)")) << verbose;

    // A failure masks every one with the failure text.
    const std::string broken =
        DescriptionWith("JobConfiguration", R"("not json")")
            .replace(0, 1, R"({"JobConfiguration":"{\"password\":\"third-p\"}",)");
    const std::string failed = Masked(broken, 0x1F);
    EXPECT_EQ(std::string::npos, failed.find("third-p")) << failed;
    EXPECT_TRUE(zvtest::AnyLogContains("Couldn't redact logging data: "));
}

}  // namespace
