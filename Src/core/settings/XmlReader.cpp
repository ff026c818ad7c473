#include "core/settings/XmlReader.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <boost/property_tree/detail/xml_parser_error.hpp>
#include <boost/property_tree/detail/xml_parser_flags.hpp>
#include <cstring>
#include <string>

#include "core/base/Limits.h"
#include "core/errors/exceptions.h"

namespace ywCore {
namespace xml {

static_assert(kNoConcatText == boost::property_tree::xml_parser::no_concat_text, "flag value");
static_assert(kNoComments == boost::property_tree::xml_parser::no_comments, "flag value");
static_assert(kTrimWhitespace == boost::property_tree::xml_parser::trim_whitespace, "flag value");

namespace {

bool IsXmlSpace(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Bytes that end a name: white space and the characters of markup. Looked
// up in a table, since names are scanned byte by byte.
struct NameEndTable {
    bool ends[256] = {};
    constexpr NameEndTable() {
        for (const char c : {' ', '\n', '\r', '\t', '/', '>', '<', '?', '=', '!', '"', '\'', '&'}) {
            ends[static_cast<unsigned char>(c)] = true;
        }
    }
};
constexpr NameEndTable kNameEnd;

// A run of text with entities at least this long is decoded into a text the
// consumer may keep (see XmlEvents::OwnedText).
constexpr std::size_t kOwnedTextBytes = 64 * 1024;

bool EndsName(char c) {
    return kNameEnd.ends[static_cast<unsigned char>(c)];
}

void AppendUtf8(std::string& out, unsigned long code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

class Reader {
public:
    Reader(std::string_view text, int flags, XmlEvents& events)
        : m_begin(text.data()),
          m_at(text.data()),
          m_end(text.data() + text.size()),
          m_flags(flags),
          m_events(events) {}

    void Run() {
        // An empty view may have no buffer at all, which memchr must not see.
        if (m_begin == m_end) return;
        if (std::memchr(m_begin, '\0', static_cast<std::size_t>(m_end - m_begin)) != nullptr) {
            m_at = static_cast<const char*>(
                std::memchr(m_begin, '\0', static_cast<std::size_t>(m_end - m_begin)));
            Fail("NUL character in document");
        }
        if (m_end - m_at >= 3 && m_at[0] == '\xEF' && m_at[1] == '\xBB' && m_at[2] == '\xBF') {
            m_at += 3;  // the byte order mark
        }
        for (;;) {
            if (m_open.empty()) {
                SkipSpace();
                if (m_at == m_end) return;
                if (*m_at != '<') Fail(m_rootSeen ? "text after the root element" : "expected <");
                ++m_at;
                Markup(true);
            } else {
                Content();
            }
        }
    }

private:
    [[noreturn]] void Fail(const char* message) const {
        const long line = static_cast<long>(std::count(m_begin, m_at, '\n')) + 1;
        throw boost::property_tree::xml_parser::xml_parser_error(message, std::string(), line);
    }

    char Peek(std::size_t ahead = 0) const {
        return static_cast<std::size_t>(m_end - m_at) > ahead ? m_at[ahead] : '\0';
    }

    bool StartsWith(const char* prefix) const {
        const std::size_t length = std::strlen(prefix);
        return static_cast<std::size_t>(m_end - m_at) >= length &&
               std::memcmp(m_at, prefix, length) == 0;
    }

    void SkipSpace() {
        while (m_at != m_end && IsXmlSpace(*m_at)) ++m_at;
    }

    // The text up to the marker; the position moves behind the marker.
    std::string_view Until(std::string_view marker) {
        const std::string_view rest(m_at, static_cast<std::size_t>(m_end - m_at));
        const std::size_t found = rest.find(marker);
        if (found == std::string_view::npos) {
            m_at = m_end;
            Fail("unexpected end of data");
        }
        m_at += found + marker.size();
        return rest.substr(0, found);
    }

    std::string_view Name() {
        const char* start = m_at;
        while (m_at != m_end && !EndsName(*m_at)) ++m_at;
        return std::string_view(start, static_cast<std::size_t>(m_at - start));
    }

    // Whether the name at the position is the one given, as Name() would
    // read it; the position moves behind it when it is. The name of an open
    // element is known, so a closing tag is compared instead of scanned.
    bool CloseName(std::string_view open) {
        const std::string_view rest(m_at, static_cast<std::size_t>(m_end - m_at));
        if (rest.compare(0, open.size(), open) != 0) return false;
        if (rest.size() > open.size() && !EndsName(rest[open.size()])) return false;
        m_at += open.size();
        return true;
    }

    // Every entry a tree of the document would hold counts against the
    // bound: elements, attributes and the node that holds an element's
    // attributes, comments and, kept apart, text runs.
    void CountEntry() {
        if (++m_entries > kMaxXmlElements) {
            throw w32_exception("XML document exceeds the limit of [" +
                                    std::to_string(kMaxXmlElements) + "] elements",
                                kErrorTooLarge);
        }
    }

    // After "<", outside a closing tag.
    void Markup(bool topLevel) {
        const char first = Peek();
        if (first != '?' && first != '!') {
            // The common case first: an element.
            if (topLevel && m_rootSeen) Fail("second root element");
            Element();
            if (topLevel) m_rootSeen = true;
        } else if (first == '?') {
            // The XML declaration and processing instructions carry nothing
            // a tree keeps. The "?" that opens one does not also close it.
            ++m_at;
            Until("?>");
        } else if (StartsWith("!--")) {
            m_at += 3;
            const std::string_view comment = Until("-->");
            if ((m_flags & kNoComments) == 0) {
                CountEntry();
                m_events.Comment(comment);
            }
        } else if (StartsWith("![CDATA[")) {
            if (topLevel) Fail("character data outside the root element");
            m_at += 8;
            const std::string_view data = Until("]]>");
            if ((m_flags & kNoConcatText) != 0) CountEntry();
            m_events.Text(data);
        } else if (StartsWith("!DOCTYPE")) {
            throw w32_exception("XML document type declarations are not accepted", kErrorMalformed);
        } else {
            Fail("unknown markup declaration");
        }
    }

    void Element() {
        const std::string_view name = Name();
        if (name.empty()) Fail("expected element name");
        if (m_open.size() >= kMaxXmlDepth) {
            throw w32_exception("XML nesting depth exceeds the limit of [" +
                                    std::to_string(kMaxXmlDepth) + "] levels",
                                kErrorTooLarge);
        }
        CountEntry();
        m_events.StartElement(name);
        SkipSpace();
        bool hasAttributes = false;
        while (m_at != m_end && !EndsName(*m_at)) {
            const std::string_view attribute = Name();
            SkipSpace();
            if (Peek() != '=') Fail("expected =");
            ++m_at;
            SkipSpace();
            const char quote = Peek();
            if (quote != '"' && quote != '\'') Fail("expected ' or \"");
            ++m_at;
            const char* start = m_at;
            const char* stop = static_cast<const char*>(
                std::memchr(m_at, quote, static_cast<std::size_t>(m_end - m_at)));
            if (stop == nullptr) {
                m_at = m_end;
                Fail("unexpected end of data");
            }
            const std::string_view value = Decode(start, stop, false);
            m_at = stop + 1;
            if (!hasAttributes) CountEntry();
            hasAttributes = true;
            CountEntry();
            m_events.Attribute(attribute, value);
            SkipSpace();
        }
        if (Peek() == '>') {
            ++m_at;
            m_open.push_back(name);
        } else if (Peek() == '/' && Peek(1) == '>') {
            m_at += 2;
            m_events.EndElement();
        } else {
            Fail("expected >");
        }
    }

    // Inside an open element.
    void Content() {
        const char* contentStart = m_at;
        if ((m_flags & kTrimWhitespace) != 0) SkipSpace();
        if (m_at == m_end) Fail("unexpected end of data");
        if (*m_at != '<') {
            Data(contentStart);
            return;
        }
        if (Peek(1) == '/') {
            m_at += 2;
            if (!CloseName(m_open.back())) Fail("invalid closing tag name");
            SkipSpace();
            if (Peek() != '>') Fail("expected >");
            ++m_at;
            m_open.pop_back();
            m_events.EndElement();
            return;
        }
        ++m_at;
        Markup(false);
    }

    void Data(const char* contentStart) {
        const bool trim = (m_flags & kTrimWhitespace) != 0;
        // Without trimming the run keeps the white space before it.
        if (!trim) m_at = contentStart;
        // One pass finds where the run ends and whether it holds an entity:
        // runs are short, most of them the white space between elements.
        const char* stop = std::find_if(m_at, m_end, [](char c) { return c == '<' || c == '&'; });
        const bool entities = stop != m_end && *stop == '&';
        if (entities) stop = std::find(stop, m_end, '<');
        if (stop == m_end) {
            m_at = m_end;
            Fail("unexpected end of data");
        }
        if (entities && static_cast<std::size_t>(stop - m_at) >= kOwnedTextBytes) {
            // A large run (a message's data) is decoded into a text of its
            // own, made at the size of the run (decoding never lengthens
            // it), and handed over: no scratch copy that grows by doubling,
            // and none that the consumer copies again.
            std::string owned;
            owned.reserve(static_cast<std::size_t>(stop - m_at));
            DecodeInto(m_at, stop, trim, owned);
            if (trim && !owned.empty() && owned.back() == ' ') owned.pop_back();
            m_at = stop;
            if ((m_flags & kNoConcatText) != 0) CountEntry();
            m_events.OwnedText(std::move(owned));
            return;
        }
        std::string_view text = Decode(m_at, stop, trim, entities);
        // White space was condensed to single spaces: one trailing space
        // is all there is to trim.
        if (trim && !text.empty() && text.back() == ' ') text.remove_suffix(1);
        m_at = stop;
        if ((m_flags & kNoConcatText) != 0) CountEntry();
        m_events.Text(text);
    }

    // The text between the two positions with its entities replaced and,
    // when condensing, each run of white space made one space. Text that
    // needs neither comes back as it stands, without a copy. A caller that
    // has just scanned the text says whether it holds an entity at all.
    std::string_view Decode(const char* from, const char* to, bool condense, bool entities = true) {
        const std::string_view raw(from, static_cast<std::size_t>(to - from));
        bool plain = !entities || raw.find('&') == std::string_view::npos;
        if (plain && condense) {
            for (std::size_t i = 0; i < raw.size() && plain; ++i) {
                if (IsXmlSpace(raw[i]) &&
                    (raw[i] != ' ' || (i + 1 < raw.size() && IsXmlSpace(raw[i + 1])))) {
                    plain = false;
                }
            }
        }
        if (plain) return raw;

        m_scratch.clear();
        DecodeInto(from, to, condense, m_scratch);
        return m_scratch;
    }

    // Appends the text between the two positions to `out`, decoded as
    // Decode says.
    void DecodeInto(const char* from, const char* to, bool condense, std::string& out) {
        const char* p = from;
        while (p != to) {
            if (*p == '&') {
                m_at = p;
                p = Entity(p, to, out);
            } else if (condense && IsXmlSpace(*p)) {
                out += ' ';
                while (p != to && IsXmlSpace(*p)) ++p;
            } else {
                const char* next = p + 1;
                while (next != to && *next != '&' && !(condense && IsXmlSpace(*next))) ++next;
                out.append(p, next);
                p = next;
            }
        }
    }

    // Appends the character of the entity at p to `out`; returns the
    // position behind it.
    const char* Entity(const char* p, const char* to, std::string& out) {
        const std::string_view rest(p + 1, static_cast<std::size_t>(to - p - 1));
        static constexpr struct {
            std::string_view name;
            char value;
        } kNamed[] = {{"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}};
        for (const auto& named : kNamed) {
            if (rest.substr(0, named.name.size()) == named.name) {
                out += named.value;
                return p + 1 + named.name.size();
            }
        }
        if (rest.empty() || rest.front() != '#') Fail("invalid entity");
        const bool hex = rest.size() > 1 && rest[1] == 'x';
        std::size_t i = hex ? 2 : 1;
        const std::size_t digitsStart = i;
        unsigned long code = 0;
        for (; i < rest.size(); ++i) {
            const char c = rest[i];
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (hex && c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (hex && c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                break;
            }
            code = code * (hex ? 16 : 10) + digit;
            if (code > 0x10FFFF) Fail("invalid numeric character entity");
        }
        if (i == digitsStart) Fail("invalid numeric character entity");
        if (i == rest.size() || rest[i] != ';') Fail("expected ;");
        // NUL and the surrogate halves are no characters of a document.
        if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) {
            Fail("invalid numeric character entity");
        }
        AppendUtf8(out, code);
        return p + 1 + i + 1;
    }

    const char* const m_begin;
    const char* m_at;
    const char* const m_end;
    const int m_flags;
    XmlEvents& m_events;
    // The names of the open elements, innermost last: views into the text.
    // Documents of this system nest a few levels, which fit without an
    // allocation.
    boost::container::small_vector<std::string_view, 16> m_open;
    std::size_t m_entries = 0;
    bool m_rootSeen = false;
    std::string m_scratch;
};

}  // namespace

void ReadXml(std::string_view text, int flags, XmlEvents& events) {
    Reader(text, flags, events).Run();
}

}  // namespace xml
}  // namespace ywCore
