#include "jobengine/exec/JobOutput.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "core/base/Limits.h"
#include "core/text/JsonNumber.h"
#include "jobengine/records/JsonJobException.h"

namespace JobEngine {

namespace {

// Whole groups of three bytes per call, so that each length fits an int.
constexpr std::size_t kEncodeBlockBytes = 3 * 1024 * 1024;

// Base64 with padding and no line breaks (what ywCore::Base64Encode gives),
// written into a text made at its final size: a large output is held once
// as it is encoded, not grown through copies of itself.
std::string Base64Text(const unsigned char* data, std::size_t length) {
    std::string text((length + 2) / 3 * 4, '\0');
    auto* out = reinterpret_cast<unsigned char*>(&text[0]);
    for (std::size_t at = 0; at < length; at += kEncodeBlockBytes) {
        const std::size_t n = std::min(kEncodeBlockBytes, length - at);
        // Writes a NUL after its characters: the last block's lands on the
        // text's own terminator.
        out += EVP_EncodeBlock(out, data + at, static_cast<int>(n));
    }
    return text;
}

}  // namespace

JobOutputType parse_job_output_type(const std::string& text) {
    if (text == "result") return JobOutputType::result;
    if (text == "progress") return JobOutputType::progress;
    throw JsonJobException("Cannot parse job output type");
}

JobOutcome parse_job_outcome(const std::string& text) {
    if (text == "success") return JobOutcome::success;
    if (text == "failure") return JobOutcome::failure;
    throw JsonJobException("Cannot parse job output status");
}

JobOutput JobOutput::from_json(const zv::rjson& value, JobDataForm form) {
    JobOutput output;
    output.type = parse_job_output_type(value.at("type").to_string());
    if (value.has("outcome")) output.outcome = parse_job_outcome(value.at("outcome").to_string());
    if (value.has("error")) output.error = value.at("error").to_string();
    if (!value.has("data")) return output;
    const zv::rjson data = value.at("data");
    if (form == JobDataForm::text || !data.is_string()) {
        // Null gives the empty text, any other value to_string's error.
        output.data = data.to_string();
    } else {
        const auto& text = data.value();
        output.data = Base64Text(reinterpret_cast<const unsigned char*>(text.GetString()),
                                 text.GetStringLength());
    }
    return output;
}

namespace {

using Document_t = zv::rjson::document_type;
using Value_t = zv::rjson::value_type;

// The reader's events into a document, with the limits zv::rjson::parse
// sets: no array or object past ywCore::kMaxJsonDepth levels, no number
// outside the range of a double, numbers converted from their text.
struct LimitedHandler {
    using Ch = char;
    using SizeType = rapidjson::SizeType;

    explicit LimitedHandler(Document_t& target) : document(target) {}

    Document_t& document;
    std::size_t depth = 0;
    bool tooDeep = false;
    bool notFinite = false;

    bool Open() {
        if (depth == ywCore::kMaxJsonDepth) {
            tooDeep = true;
            return false;
        }
        ++depth;
        return true;
    }
    bool Null() { return document.Null(); }
    bool Bool(bool b) { return document.Bool(b); }
    bool Int(int i) { return document.Int(i); }
    bool Uint(unsigned i) { return document.Uint(i); }
    bool Int64(std::int64_t i) { return document.Int64(i); }
    bool Uint64(std::uint64_t i) { return document.Uint64(i); }
    bool Double(double d) {
        if (!std::isfinite(d)) {
            notFinite = true;
            return false;
        }
        return document.Double(d);
    }
    bool RawNumber(const Ch* str, SizeType length, bool /*copy*/) {
        const ywCore::JsonNumber number = ywCore::ReadJsonNumber(str, length);
        switch (number.kind) {
            case ywCore::JsonNumber::Kind::Int:
                return document.Int(static_cast<int>(number.signedValue));
            case ywCore::JsonNumber::Kind::Int64:
                return document.Int64(number.signedValue);
            case ywCore::JsonNumber::Kind::Uint:
                return document.Uint(static_cast<unsigned>(number.unsignedValue));
            case ywCore::JsonNumber::Kind::Uint64:
                return document.Uint64(number.unsignedValue);
            case ywCore::JsonNumber::Kind::Double:
                break;
        }
        return Double(number.doubleValue);
    }
    bool String(const Ch* str, SizeType length, bool copy) {
        return document.String(str, length, copy);
    }
    bool Key(const Ch* str, SizeType length, bool copy) { return document.Key(str, length, copy); }
    bool StartObject() { return Open() && document.StartObject(); }
    bool EndObject(SizeType members) {
        --depth;
        return document.EndObject(members);
    }
    bool StartArray() { return Open() && document.StartArray(); }
    bool EndArray(SizeType elements) {
        --depth;
        return document.EndArray(elements);
    }
};

// Parses the text where it lies: its strings are decoded in place and the
// document points into it, so a large data string is never copied by the
// reader or the document. Throws what zv::rjson::parse throws for the same
// text.
struct InPlaceParse {
    explicit InPlaceParse(std::string& source) : text(source) {}

    std::string& text;
    rapidjson::ParseResult result;
    bool tooDeep = false;
    bool notFinite = false;

    bool operator()(Document_t& document) {
        rapidjson::InsituStringStream stream(&text[0]);
        rapidjson::GenericReader<Document_t::EncodingType, Document_t::EncodingType,
                                 rapidjson::CrtAllocator>
            reader;
        LimitedHandler handler(document);
        result = reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag>(stream, handler);
        tooDeep = handler.tooDeep;
        notFinite = handler.notFinite;
        return !result.IsError();
    }

    void Check() const {
        if (tooDeep) {
            throw zv::basic_exception<std::string>("JSON nesting depth exceeds the limit of [" +
                                                   std::to_string(ywCore::kMaxJsonDepth) +
                                                   "] levels");
        }
        if (notFinite) {
            throw zv::basic_exception<std::string>(
                rapidjson::GetParseError_En(rapidjson::kParseErrorNumberTooBig));
        }
        if (result.IsError()) {
            throw zv::basic_exception<std::string>(rapidjson::GetParseError_En(result.Code()));
        }
    }
};

JobOutput ParseOutput(const std::string& text, JobDataForm form) {
    try {
        const zv::rjson document = zv::rjson::parse(text);
        if (document.value().IsNull()) return JobOutput();
        return JobOutput::from_json(document, form);
    } catch (const JsonJobException&) {
        throw;
    } catch (const std::exception& error) {
        throw JsonJobException(error.what());
    }
}

// The same as ParseOutput, with the text parsed in place. The document
// without its data string (the first member "data", when a string, taken
// out as null) is read by from_json as a document of its own; the data
// comes from its place in the text, which goes once the output holds it.
JobOutput ParseOutputInPlace(std::string& text, JobDataForm form) {
    try {
        Document_t document;
        InPlaceParse parse(text);
        document.Populate(parse);
        parse.Check();
        if (document.IsNull()) return JobOutput();
        const char* data = nullptr;
        std::size_t length = 0;
        if (document.IsObject()) {
            for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
                if (member->name.GetStringLength() != 4 ||
                    std::memcmp(member->name.GetString(), "data", 4) != 0) {
                    continue;
                }
                if (member->value.IsString()) {
                    data = member->value.GetString();
                    length = member->value.GetStringLength();
                    member->value.SetNull();
                }
                break;
            }
        }
        rapidjson::GenericStringBuffer<Document_t::EncodingType, rapidjson::CrtAllocator> rest;
        rapidjson::Writer<decltype(rest), Document_t::EncodingType, Document_t::EncodingType,
                          rapidjson::CrtAllocator>
            writer(rest);
        document.Accept(writer);
        JobOutput output = JobOutput::from_json(
            zv::rjson::parse(std::string(rest.GetString(), rest.GetSize())), form);
        if (data != nullptr) {
            output.data = form == JobDataForm::base64
                              ? Base64Text(reinterpret_cast<const unsigned char*>(data), length)
                              : std::string(data, length);
        }
        return output;
    } catch (const JsonJobException&) {
        throw;
    } catch (const std::exception& error) {
        throw JsonJobException(error.what());
    }
}

}  // namespace

JobOutput JobOutput::parse(const std::string& text, JobDataForm form) {
    return ParseOutput(text, form);
}

JobOutput JobOutput::parse(std::string&& text, JobDataForm form) {
    std::string owned = std::move(text);
    return ParseOutputInPlace(owned, form);
}

}  // namespace JobEngine
