// Reading a job program's output object.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/text/codecs.h"
#include "jobengine/exec/JobOutput.h"
#include "jobengine/records/JsonJobException.h"

namespace {

using JobEngine::JobDataForm;
using JobEngine::JobOutcome;
using JobEngine::JobOutput;
using JobEngine::JobOutputType;

struct JobOutputReadCase {
    std::string text;
    JobOutputType type;
    JobOutcome outcome;
    std::string error;
    std::string data;
};

struct JobOutputFailCase {
    std::string text;
    std::string error;
};

// Each case also read with the data kept in Base64: the same record, its
// data encoded (null and a missing member stay empty).
TEST(JobOutputParse, ReadsTable) {
    const JobOutputReadCase cases[] = {
        {" null\n", JobOutputType::result, JobOutcome::failure, "", ""},
        {R"({"type":"result","data":"d"})", JobOutputType::result, JobOutcome::failure, "", "d"},
        {R"({"type":"progress","outcome":"failure","error":"e","data":null,"x":[1]})",
         JobOutputType::progress, JobOutcome::failure, "e", ""},
        {R"({"type":"result","outcome":"success","error":null,"data":"#"})", JobOutputType::result,
         JobOutcome::success, "", "#"},
        {R"({"type":"result","data":"a\u0000\u00e9\"z"})", JobOutputType::result,
         JobOutcome::failure, "", std::string("a\0\xc3\xa9\"z", 6)},
    };
    for (const auto& c : cases) {
        const auto output = JobOutput::parse(c.text);
        EXPECT_EQ(output.type, c.type) << c.text;
        EXPECT_EQ(output.outcome, c.outcome) << c.text;
        EXPECT_EQ(output.error, c.error) << c.text;
        EXPECT_EQ(output.data, c.data) << c.text;
        const auto encoded = JobOutput::parse(c.text, JobDataForm::base64);
        EXPECT_EQ(encoded.type, c.type) << c.text;
        EXPECT_EQ(encoded.outcome, c.outcome) << c.text;
        EXPECT_EQ(encoded.error, c.error) << c.text;
        EXPECT_EQ(encoded.data,
                  ywCore::Base64Encode(reinterpret_cast<const unsigned char*>(c.data.data()),
                                       c.data.size(), false))
            << c.text;
    }
}

TEST(JobOutputParse, FailuresTable) {
    const std::string notString = "JSON value is not a string.  Cannot convert it to a string.";
    const JobOutputFailCase cases[] = {
        {"[]", "Not an object"},
        {"{}", "Key not found"},
        {"", "The document is empty."},
        {" \t\r\n", "The document is empty."},
        {"{} {}", "The document root must not be followed by other values."},
        {R"({"type":"Result"})", "Cannot parse job output type"},
        {R"({"type":null})", "Cannot parse job output type"},
        {R"({"type":"result","outcome":null})", "Cannot parse job output status"},
        {R"({"type":"result","outcome":"Success"})", "Cannot parse job output status"},
        {R"({"type":"result","data":{"a":1}})", notString},
        {R"({"type":"result","error":5})", notString},
    };
    for (const auto& c : cases) {
        for (const JobDataForm form : {JobDataForm::text, JobDataForm::base64}) {
            try {
                JobOutput::parse(c.text, form);
                ADD_FAILURE() << "read: " << c.text;
            } catch (const JobEngine::JsonJobException& error) {
                EXPECT_EQ(error.what(), c.error) << c.text;
            }
        }
    }
}

// What one read gave: the record's fields, or the error's text.
std::string Outcome(const std::function<JobOutput()>& read) {
    try {
        const JobOutput output = read();
        return "type " + std::to_string(static_cast<int>(output.type)) + " outcome " +
               std::to_string(static_cast<int>(output.outcome)) + " error [" + output.error +
               "] data [" + output.data + "]";
    } catch (const JobEngine::JsonJobException& error) {
        return std::string("JsonJobException: ") + error.what();
    }
}

// A text the engine owns is read where it lies (its strings decoded in
// place, the data encoded from there): every text reads as it does through
// the document reader, errors and limits included.
TEST(JobOutputParse, AnOwnedTextReadsInPlaceAsTheDocumentReaderReadsIt) {
    const std::string deep = std::string(257, '[') + std::string(257, ']');
    const std::string allowed = std::string(255, '[') + std::string(255, ']');
    const char nulInString[] = "{\"type\":\"result\",\"data\":\"a\0b\"}";
    const std::string texts[] = {
        "null",
        " null\n",
        R"({"type":"result","outcome":"success","data":"abc"})",
        R"({"data":"first","type":"progress","data":"second"})",
        R"({"type":"result","data":5,"data":"later"})",
        R"({"type":"result","data":null})",
        R"({"type":"result","data":"a\u0000\u00e9\"z\\n\/"})",
        R"({"type":"result","error":"e\t1","outcome":"failure","data":""})",
        R"({"type":"result","x":[1,-2,3.5,1e300,18446744073709551615,true,false,null,{}],"data":"d"})",
        R"({"type":"result","x":2e308,"data":"d"})",
        R"({"type":"result","x":)" + deep + R"(,"data":"d"})",
        R"({"type":"result","x":)" + allowed + R"(,"data":"d"})",
        R"({"type":"result","data":"d"})" + std::string("\0{}", 3),
        R"({"type":"result","data":"d"} {})",
        R"({"type":"result","data":"unterminated)",
        R"({"type":"result","data":"\uD800"})",
        R"({"type":"result","data":{"a":1}})",
        R"({"type":"result","error":5})",
        R"(["type","result"])",
        R"("text")",
        "{}",
        "",
        std::string(nulInString, sizeof nulInString - 1),
    };
    for (const std::string& text : texts) {
        for (const JobDataForm form : {JobDataForm::text, JobDataForm::base64}) {
            const std::string read = Outcome([&] { return JobOutput::parse(text, form); });
            const std::string inPlace =
                Outcome([&] { return JobOutput::parse(std::string(text), form); });
            EXPECT_EQ(read, inPlace) << text.substr(0, 200);
        }
    }
}

// Large data is encoded in blocks: across their seams it is the same Base64
// text as ywCore's.
TEST(JobOutputParse, LargeDataIsTheSameBase64) {
    for (const std::size_t length :
         {std::size_t(3 * 1024 * 1024 - 1), std::size_t(3 * 1024 * 1024),
          std::size_t(3 * 1024 * 1024 + 1), std::size_t(6 * 1024 * 1024 + 2)}) {
        std::string data(length, 'a');
        for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<char>('!' + i % 90);
        for (char& c : data) {
            if (c == '"' || c == '\\') c = 'q';
        }
        const std::string expected = ywCore::Base64Encode(
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), false);
        const std::string text = R"({"type":"result","data":")" + data + "\"}";
        EXPECT_EQ(JobOutput::parse(std::string(text), JobDataForm::base64).data, expected)
            << length;
        EXPECT_EQ(JobOutput::parse(text, JobDataForm::base64).data, expected) << length;
    }
}

TEST(JobOutputParse, FromJsonPassesTheReadersOwnErrors) {
    EXPECT_THROW(JobOutput::from_json(zv::rjson::parse(R"({"type":1})")), std::invalid_argument);
    EXPECT_THROW(JobOutput::from_json(zv::rjson::parse("null")), zv::basic_exception<std::string>);
    EXPECT_EQ(JobOutput::from_json(zv::rjson::parse(R"({"type":"progress"})")).type,
              JobOutputType::progress);
}

TEST(JobOutputParse, TypeAndOutcomeTextsAreExact) {
    EXPECT_EQ(JobEngine::parse_job_output_type("progress"), JobOutputType::progress);
    EXPECT_EQ(JobEngine::parse_job_outcome("success"), JobOutcome::success);
    for (const char* text : {"", "result ", "RESULT", "progres"}) {
        EXPECT_THROW(JobEngine::parse_job_output_type(text), JobEngine::JsonJobException) << text;
    }
    for (const char* text : {"", " failure", "FAILURE"}) {
        EXPECT_THROW(JobEngine::parse_job_outcome(text), JobEngine::JsonJobException) << text;
    }
}

}  // namespace
