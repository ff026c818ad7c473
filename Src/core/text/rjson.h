#pragma once
// A light handle to one JSON value inside a RapidJSON document that the
// handle shares: copies of a handle, and the handles of its members, keep the
// document alive. Documents live on the C heap (CrtAllocator), never in a
// memory pool, so that values can be added to a document one by one.
//
// Reading: parse, member lookup (at, and get_or_add, which adds a missing
// member as null), optional members with a fallback (get_value_or_default),
// string, boolean and number conversion, arrays as vectors (to_vector) and
// objects as maps (to_map).
// Writing: object building (add), array building (array, push_back, and add
// of a list of texts) and compact text (write), RapidJSON's writer escaping
// quotes, backslashes and control characters.
//
// A handle is not safe for concurrent use when one thread changes its
// document; distinct documents are independent.
//
// This is the one header through which the project reaches RapidJSON, so
// that every unit sees one layout of a JSON value. On 64-bit machines
// RapidJSON would by default keep a value's type flags in the upper bits of
// the word that points to an object's members or an array's elements: a
// unit compiled with another setting than the libraries reads those values
// wrongly, and LeakSanitizer, which sees a pointer only in a word that holds
// it whole, reports the members of a live document as leaked. Pointers stay
// whole in every build.
#if defined(RAPIDJSON_RAPIDJSON_H_)
#error "RapidJSON was included before core/text/rjson.h, which sets its value layout"
#endif
#if defined(RAPIDJSON_48BITPOINTER_OPTIMIZATION) && RAPIDJSON_48BITPOINTER_OPTIMIZATION != 0
#error "RAPIDJSON_48BITPOINTER_OPTIMIZATION is set by core/text/rjson.h alone"
#endif
#undef RAPIDJSON_48BITPOINTER_OPTIMIZATION
#define RAPIDJSON_48BITPOINTER_OPTIMIZATION 0
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/base/Limits.h"
#include "core/errors/BasicException.h"
#include "core/text/JsonNumber.h"
#include "core/text/lessiPred.h"

namespace zv {

namespace rjson_detail {
using UTF8 = rapidjson::UTF8<char>;

// The names that the number conversion's error text gives its types.
template <class Number>
constexpr const char* NumberName();
template <>
constexpr const char* NumberName<std::int32_t>() {
    return "int32_t";
}
template <>
constexpr const char* NumberName<std::uint32_t>() {
    return "uint32_t";
}
template <>
constexpr const char* NumberName<std::int64_t>() {
    return "int64_t";
}
template <>
constexpr const char* NumberName<std::uint64_t>() {
    return "uint64_t";
}
template <>
constexpr const char* NumberName<double>() {
    return "double";
}
}  // namespace rjson_detail

template <class Encoding>
class basic_rjson {
public:
    using char_type = typename Encoding::Ch;
    using string_type = std::basic_string<char_type>;
    using value_type = rapidjson::GenericValue<Encoding, rapidjson::CrtAllocator>;
    using document_type =
        rapidjson::GenericDocument<Encoding, rapidjson::CrtAllocator, rapidjson::CrtAllocator>;

    // A new document holding null.
    basic_rjson() : m_document(std::make_shared<document_type>()), m_value(m_document.get()) {}

    // A new document of its own holding a deep copy of the value (members,
    // elements and strings copied, numbers keeping their kind).
    basic_rjson copy() const {
        auto document = std::make_shared<document_type>();
        document->CopyFrom(*m_value, document->GetAllocator());
        return basic_rjson(document, document.get());
    }

    // The root of a new document parsed from the text: one JSON value with
    // optional white space around it, read by RapidJSON's iterative reader
    // (its own stack on the heap, not the thread's). A parse error throws
    // zv::basic_exception with RapidJSON's English text of the error ("The
    // document is empty.", "The document root must not be followed by other
    // values."); nesting deeper than ywCore::kMaxJsonDepth arrays and
    // objects throws it with "JSON nesting depth exceeds the limit of [256]
    // levels", found as the reader opens the level past the limit. A number
    // outside the range of a double throws it with RapidJSON's "Number too
    // big to be stored in double.", also one that RapidJSON's reader would
    // take as an infinity (2e308), which its writer could not write back.
    static basic_rjson parse(const string_type& text) {
        auto document = std::make_shared<document_type>();
        DepthLimitedParse parse(text);
        document->Populate(parse);
        parse.Check();
        return basic_rjson(document, document.get());
    }

    // The same over a text the caller hands over: RapidJSON's in-situ
    // reader decodes every string into the text's own buffer, which the new
    // document keeps and its strings point into, so neither the reader's
    // stack nor the document holds a second copy of them. The same limits
    // and error texts; the text is spent either way.
    static basic_rjson parse_insitu(string_type&& text) {
        struct Holder {
            string_type buffer;
            // Declared after the buffer, so destroyed before it.
            document_type document;
        };
        auto holder = std::make_shared<Holder>();
        holder->buffer = std::move(text);
        std::shared_ptr<document_type> document(holder, &holder->document);
        DepthLimitedParse parse(holder->buffer, &holder->buffer[0]);
        document->Populate(parse);
        parse.Check();
        return basic_rjson(document, document.get());
    }

    // The root of a new document holding an empty object.
    static basic_rjson object() {
        basic_rjson result;
        result.m_value->SetObject();
        return result;
    }

    // The root of a new document holding an empty array.
    static basic_rjson array() {
        basic_rjson result;
        result.m_value->SetArray();
        return result;
    }

    bool is_null() const { return m_value->IsNull(); }
    bool is_bool() const { return m_value->IsBool(); }
    bool is_object() const { return m_value->IsObject(); }
    bool is_array() const { return m_value->IsArray(); }
    bool is_string() const { return m_value->IsString(); }

    // Whether the value is an object with a member of that name (compared
    // byte for byte).
    bool has(const string_type& key) const {
        return m_value->IsObject() && find(key) != m_value->MemberEnd();
    }

    // The first member whose name equals the key byte for byte, sharing the
    // document. Throws zv::basic_exception "Not an object" when the value is
    // no object and "Key not found" when no member has that name.
    basic_rjson at(const string_type& key) const {
        if (!m_value->IsObject()) throw basic_exception<std::string>("Not an object");
        auto member = find(key);
        if (member == m_value->MemberEnd()) throw basic_exception<std::string>("Key not found");
        return basic_rjson(m_document, &member->value);
    }

    // A JSON string gives its text (embedded zero characters included), null
    // the empty text; any other value throws std::invalid_argument.
    string_type to_string() const {
        if (m_value->IsNull()) return string_type();
        if (!m_value->IsString()) {
            throw std::invalid_argument(
                "JSON value is not a string.  Cannot convert it to a string.");
        }
        return string_type(m_value->GetString(), m_value->GetStringLength());
    }
    explicit operator string_type() const { return to_string(); }
    // A JSON boolean gives its value, null false; any other value throws
    // std::invalid_argument.
    bool to_bool() const {
        if (m_value->IsNull()) return false;
        if (!m_value->IsBool()) {
            throw std::invalid_argument(
                "JSON value is not a boolean.  Cannot convert it to a bool.");
        }
        return m_value->GetBool();
    }
    bool is_number() const { return m_value->IsNumber(); }
    // A JSON number that the type holds exactly gives it (any number for
    // double), null 0; any other value throws std::invalid_argument "JSON
    // value is not a number.  Cannot convert it to a " + the type's name
    // ("int32_t", "uint32_t", "int64_t", "uint64_t", "double") + ".".
    template <class Number>
    Number to_number() const {
        if (m_value->IsNull()) return Number{};
        // RapidJSON's Is<double> takes only numbers stored as floating point.
        const bool fits = std::is_floating_point<Number>::value ? m_value->IsNumber()
                                                                : m_value->template Is<Number>();
        if (!fits) {
            throw std::invalid_argument(
                std::string("JSON value is not a number.  Cannot convert it to a ") +
                rjson_detail::NumberName<Number>() + ".");
        }
        return m_value->template Get<Number>();
    }
    std::int32_t to_int32() const { return to_number<std::int32_t>(); }
    std::uint32_t to_uint32() const { return to_number<std::uint32_t>(); }
    std::uint64_t to_uint64() const { return to_number<std::uint64_t>(); }

    // An optional member of an object: the fallback when no member has that
    // name (compared byte for byte), else the member converted as to_string,
    // to_bool, to_number or to_vector do for the fallback's type, so that a
    // present null gives the type's zero value (empty text, false, 0, empty
    // vector) and not the fallback. A value that is no object throws
    // zv::basic_exception "Not an object", as at does.
    template <class T>
    T get_value_or_default(const string_type& key, const T& fallback) const {
        if (!m_value->IsObject()) throw basic_exception<std::string>("Not an object");
        auto member = find(key);
        if (member == m_value->MemberEnd()) return fallback;
        return basic_rjson(m_document, &member->value).template convert<T>();
    }
    string_type get_value_or_default(const string_type& key, const char_type* fallback) const {
        return get_value_or_default<string_type>(key, string_type(fallback));
    }

    // The member of that name (the first, compared byte for byte), sharing
    // the document; when there is none, a member of that name holding null
    // is appended first, so a missing member reads like null. A value that
    // is no object throws zv::basic_exception "Not an object".
    basic_rjson get_or_add(const string_type& key) {
        if (!m_value->IsObject()) throw basic_exception<std::string>("Not an object");
        auto member = find(key);
        if (member == m_value->MemberEnd()) {
            value_type null;
            add_value(key, null);
            member = m_value->MemberEnd() - 1;
        }
        return basic_rjson(m_document, &member->value);
    }

    // The default element converter of to_vector and to_map: the value's
    // text, as to_string gives it.
    static string_type text_of(const basic_rjson& element) { return element.to_string(); }

    // An array as a vector of its elements in order, each converted by the
    // converter (any callable taking the element, which shares the
    // document; the element type is its result), by default to its text.
    // Null gives an empty vector, any other value throws
    // std::invalid_argument "JSON value is not an array.". A converter's
    // exception passes through.
    template <class Converter>
    auto to_vector(Converter&& converter) const
        -> std::vector<std::decay_t<std::invoke_result_t<Converter&, const basic_rjson&>>> {
        std::vector<std::decay_t<std::invoke_result_t<Converter&, const basic_rjson&>>> result;
        if (m_value->IsNull()) return result;
        if (!m_value->IsArray()) throw std::invalid_argument("JSON value is not an array.");
        result.reserve(m_value->Size());
        for (auto& element : m_value->GetArray()) {
            result.push_back(converter(basic_rjson(m_document, &element)));
        }
        return result;
    }
    std::vector<string_type> to_vector() const { return to_vector(&basic_rjson::text_of); }

    // The map of an object's members, keyed by name without regard to letter
    // case (zv::string::lessiPred), each value converted as by to_vector:
    // of members whose names differ only in case the first spelling is kept
    // and the last value wins. Null gives an empty map, any other value
    // throws std::invalid_argument "JSON value is not an object.". A
    // converter's exception passes through.
    template <class Mapped>
    using map_type = std::map<string_type, Mapped, zv::string::lessiPred>;
    template <class Converter>
    auto to_map(Converter&& converter) const
        -> map_type<std::decay_t<std::invoke_result_t<Converter&, const basic_rjson&>>> {
        map_type<std::decay_t<std::invoke_result_t<Converter&, const basic_rjson&>>> result;
        if (m_value->IsNull()) return result;
        if (!m_value->IsObject()) throw std::invalid_argument("JSON value is not an object.");
        for (auto& member : m_value->GetObject()) {
            auto converted = converter(basic_rjson(m_document, &member.value));
            string_type name(member.name.GetString(), member.name.GetStringLength());
            auto found = result.find(name);
            if (found != result.end()) {
                found->second = std::move(converted);
            } else {
                result.emplace(std::move(name), std::move(converted));
            }
        }
        return result;
    }
    map_type<string_type> to_map() const { return to_map(&basic_rjson::text_of); }

    // Replaces the value with a deep copy of another value, which may lie in
    // another document.
    void assign(const basic_rjson& other) {
        value_type copied(*other.m_value, m_document->GetAllocator());
        *m_value = copied;
    }

    // Calls visit(name, handle) for every member of an object in order; the
    // handles may change the members' values. Any other kind has none.
    template <class Visitor>
    void for_each_member(Visitor&& visit) {
        if (!m_value->IsObject()) return;
        for (auto& member : m_value->GetObject()) {
            const string_type name(member.name.GetString(), member.name.GetStringLength());
            visit(name, basic_rjson(m_document, &member.value));
        }
    }

    // Makes the value a JSON string holding a copy of the text.
    void set_string(const string_type& text) {
        m_value->SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()),
                           m_document->GetAllocator());
    }

    // Object building: appends a member holding a copy of the value and
    // returns this handle. Null first becomes an empty object; any other
    // non-object throws zv::basic_exception "Not an object". Names are not
    // checked for duplicates: the writer writes members in the order added.
    basic_rjson& add(const string_type& key, const string_type& text) {
        value_type value;
        value.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()),
                        m_document->GetAllocator());
        return add_value(key, value);
    }
    basic_rjson& add(const string_type& key, const char_type* text) {
        return add(key, string_type(text));
    }
    basic_rjson& add(const string_type& key, bool flag) {
        value_type value(flag);
        return add_value(key, value);
    }
    // Signed integers are stored as 64-bit signed, unsigned ones as 64-bit
    // unsigned numbers.
    template <class Integer,
              std::enable_if_t<
                  std::is_integral<Integer>::value && !std::is_same<Integer, bool>::value, int> = 0>
    basic_rjson& add(const string_type& key, Integer number) {
        value_type value;
        if (std::is_signed<Integer>::value) {
            value.SetInt64(static_cast<std::int64_t>(number));
        } else {
            value.SetUint64(static_cast<std::uint64_t>(number));
        }
        return add_value(key, value);
    }
    // A floating-point number, written as RapidJSON's writer does ("600.0").
    template <class Real, std::enable_if_t<std::is_floating_point<Real>::value, int> = 0>
    basic_rjson& add(const string_type& key, Real number) {
        value_type value(static_cast<double>(number));
        return add_value(key, value);
    }
    // A deep copy of another handle's value (from any document).
    basic_rjson& add(const string_type& key, const basic_rjson& other) {
        value_type value(*other.m_value, m_document->GetAllocator());
        return add_value(key, value);
    }

    // An array member holding a copy of each text, in order.
    basic_rjson& add(const string_type& key, const std::vector<string_type>& texts) {
        value_type value(rapidjson::kArrayType);
        for (const auto& text : texts) {
            value.PushBack(value_type(text.data(), static_cast<rapidjson::SizeType>(text.size()),
                                      m_document->GetAllocator()),
                           m_document->GetAllocator());
        }
        return add_value(key, value);
    }

    // Array building: appends a copy of the text, or a deep copy of another
    // handle's value, and returns this handle. Null first becomes an empty
    // array; any other non-array throws zv::basic_exception "Not an array".
    basic_rjson& push_back(const string_type& text) {
        value_type value(text.data(), static_cast<rapidjson::SizeType>(text.size()),
                         m_document->GetAllocator());
        return push_value(value);
    }
    basic_rjson& push_back(const char_type* text) { return push_back(string_type(text)); }
    basic_rjson& push_back(const basic_rjson& other) {
        value_type value(*other.m_value, m_document->GetAllocator());
        return push_value(value);
    }

    // The number of elements of an array (0 for any other value), and the
    // element at an index, sharing the document; an index past the end or a
    // non-array throws zv::basic_exception "Index out of range".
    std::size_t size() const { return m_value->IsArray() ? m_value->Size() : 0; }
    basic_rjson element(std::size_t index) const {
        if (!m_value->IsArray() || index >= m_value->Size()) {
            throw basic_exception<std::string>("Index out of range");
        }
        return basic_rjson(m_document, &(*m_value)[static_cast<rapidjson::SizeType>(index)]);
    }

    // The value as compact JSON text (no white space), as RapidJSON's writer
    // makes it with its default settings.
    string_type write() const {
        rapidjson::GenericStringBuffer<Encoding, rapidjson::CrtAllocator> buffer;
        rapidjson::Writer<decltype(buffer), Encoding, Encoding, rapidjson::CrtAllocator> writer(
            buffer);
        m_value->Accept(writer);
        return string_type(buffer.GetString(), buffer.GetSize());
    }

    // The RapidJSON value, for the readers that need more than the above.
    const value_type& value() const { return *m_value; }

private:
    // Hands the reader's events to the document, stopping the reader when an
    // array or object would open past the depth limit, or at a number that
    // is no finite double.
    struct DepthLimitedHandler {
        using Ch = char_type;
        using SizeType = rapidjson::SizeType;

        explicit DepthLimitedHandler(document_type& target) : document(target) {}

        document_type& document;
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
        // Every number comes as its text (the reader has checked it) and is
        // converted here: see core/text/JsonNumber.h.
        bool RawNumber(const Ch* str, SizeType length, bool /*copy*/) {
            static_assert(sizeof(Ch) == 1, "numbers are read from 8-bit text");
            const ywCore::JsonNumber number =
                ywCore::ReadJsonNumber(reinterpret_cast<const char*>(str), length);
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
        bool Key(const Ch* str, SizeType length, bool copy) {
            return document.Key(str, length, copy);
        }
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
    // The generator that fills a document from the text, as the document's
    // own Parse does in iterative mode, with the depth limit; in place when
    // given the text's writable buffer (which ends in its terminating zero).
    struct DepthLimitedParse {
        explicit DepthLimitedParse(const string_type& source, char_type* writable = nullptr)
            : text(source), insitu(writable) {}

        const string_type& text;
        char_type* insitu;
        rapidjson::ParseResult result;
        bool tooDeep = false;
        bool notFinite = false;

        bool operator()(document_type& document) {
            rapidjson::GenericReader<Encoding, Encoding, rapidjson::CrtAllocator> reader;
            DepthLimitedHandler handler(document);
            // Numbers reach the handler as text, which converts them.
            constexpr unsigned kFlags =
                rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
            if (insitu != nullptr) {
                rapidjson::GenericInsituStringStream<Encoding> stream(insitu);
                result =
                    reader.template Parse<kFlags | rapidjson::kParseInsituFlag>(stream, handler);
            } else {
                rapidjson::MemoryStream memory(reinterpret_cast<const char*>(text.data()),
                                               text.size() * sizeof(char_type));
                rapidjson::EncodedInputStream<Encoding, rapidjson::MemoryStream> stream(memory);
                result = reader.template Parse<kFlags>(stream, handler);
            }
            tooDeep = handler.tooDeep;
            notFinite = handler.notFinite;
            return !result.IsError();
        }

        // Throws the parse's error, if any.
        void Check() const {
            if (tooDeep) {
                throw basic_exception<std::string>("JSON nesting depth exceeds the limit of [" +
                                                   std::to_string(ywCore::kMaxJsonDepth) +
                                                   "] levels");
            }
            if (notFinite) {
                throw basic_exception<std::string>(
                    rapidjson::GetParseError_En(rapidjson::kParseErrorNumberTooBig));
            }
            if (result.IsError()) {
                throw basic_exception<std::string>(rapidjson::GetParseError_En(result.Code()));
            }
        }
    };

    template <class T>
    T convert() const {
        if constexpr (std::is_same<T, string_type>::value) {
            return to_string();
        } else if constexpr (std::is_same<T, bool>::value) {
            return to_bool();
        } else if constexpr (std::is_same<T, std::vector<string_type>>::value) {
            return to_vector();
        } else {
            static_assert(std::is_arithmetic<T>::value, "no conversion to this type");
            return to_number<T>();
        }
    }

    basic_rjson(std::shared_ptr<document_type> document, value_type* value)
        : m_document(std::move(document)), m_value(value) {}

    typename value_type::MemberIterator find(const string_type& key) const {
        value_type& object = *m_value;
        for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
            if (it->name.GetStringLength() == key.size() &&
                key.compare(0, key.size(), it->name.GetString(), it->name.GetStringLength()) == 0) {
                return it;
            }
        }
        return object.MemberEnd();
    }

    basic_rjson& add_value(const string_type& key, value_type& value) {
        if (m_value->IsNull()) m_value->SetObject();
        if (!m_value->IsObject()) throw basic_exception<std::string>("Not an object");
        value_type name;
        name.SetString(key.data(), static_cast<rapidjson::SizeType>(key.size()),
                       m_document->GetAllocator());
        m_value->AddMember(name, value, m_document->GetAllocator());
        return *this;
    }

    basic_rjson& push_value(value_type& value) {
        if (m_value->IsNull()) m_value->SetArray();
        if (!m_value->IsArray()) throw basic_exception<std::string>("Not an array");
        m_value->PushBack(value, m_document->GetAllocator());
        return *this;
    }

    std::shared_ptr<document_type> m_document;
    value_type* m_value;
};

using rjson = basic_rjson<rjson_detail::UTF8>;

}  // namespace zv
