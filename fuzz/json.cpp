// JSON text as a peer sends it (message data, the local server's request
// bodies, package rules): parsed, then read the ways the readers read it,
// and written back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/errors/BasicException.h"
#include "core/text/rjson.h"

namespace {

template <class Number>
void ReadNumber(const zv::rjson& value) {
    try {
        value.to_number<Number>();
    } catch (const std::invalid_argument&) {
    }
}

// Every reading of a value, recursing into arrays and objects (the parser
// bounds their depth).
int Walk(const zv::rjson& value) {
    try {
        value.to_string();
    } catch (const std::invalid_argument&) {
    }
    try {
        value.to_bool();
    } catch (const std::invalid_argument&) {
    }
    ReadNumber<std::int32_t>(value);
    ReadNumber<std::uint32_t>(value);
    ReadNumber<std::int64_t>(value);
    ReadNumber<std::uint64_t>(value);
    ReadNumber<double>(value);
    if (value.is_array()) {
        value.to_vector(Walk);
        for (std::size_t i = 0; i < value.size(); ++i) value.element(i);
    }
    if (value.is_object()) {
        const auto members = value.to_map(Walk);
        for (const auto& member : members) {
            // The map keeps the first spelling of names equal without case;
            // a look-up by that name finds it byte for byte.
            if (!value.has(member.first)) std::abort();
            value.at(member.first);
        }
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zv::rjson document;
    try {
        document = zv::rjson::parse(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const zv::basic_exception<std::string>&) {
        return 0;
    }
    Walk(document);
    // What the writer makes of a parsed document is JSON the reader takes.
    const std::string written = document.write();
    try {
        zv::rjson::parse(written);
    } catch (const zv::basic_exception<std::string>&) {
        std::abort();
    }
    return 0;
}
