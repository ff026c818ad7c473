#pragma once
// Any bytes as the inside of a JSON string. A script's output is text by
// intent but bytes in fact, and a strict reader refuses a whole document
// for one byte that is not UTF-8: each maximal sequence of bytes that does
// not start a well-formed UTF-8 character (the "maximal subpart" of the
// Unicode standard's recommended practice, chapter 3) becomes U+FFFD, and
// the quote, the backslash and the control characters are escaped as the
// JSON writer (RapidJSON) escapes them. Valid UTF-8 passes unchanged.
//
// The bytes may come in pieces, a character split between two of them.
// The sink is called with runs of output bytes: sink(const char*, size).
#include <cstddef>
#include <utility>

namespace zvDiscovery {

template <class Sink>
class JsonTextEscaper {
public:
    explicit JsonTextEscaper(Sink sink) : m_sink(std::move(sink)) {}

    void Add(const char* data, std::size_t size) {
        std::size_t run = 0;  // bytes that pass unchanged, from data + start
        std::size_t start = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const auto byte = static_cast<unsigned char>(data[i]);
            if (m_need == 0 && IsPlain(byte)) {
                if (run == 0) start = i;
                ++run;
                continue;
            }
            if (run != 0) m_sink(data + start, run);
            run = 0;
            Byte(byte);
        }
        if (run != 0) m_sink(data + start, run);
    }

    // A character the input ended in the middle of is one U+FFFD.
    void Finish() {
        if (m_need != 0) Replace();
    }

    Sink& GetSink() { return m_sink; }

private:
    static bool IsPlain(unsigned char byte) {
        return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
    }

    void Byte(unsigned char byte) {
        if (m_need != 0) {
            if (byte >= m_low && byte <= m_high) {
                m_pending[m_have++] = static_cast<char>(byte);
                m_low = 0x80;
                m_high = 0xBF;
                if (--m_need == 0) {
                    m_sink(m_pending, m_have);
                    m_have = 0;
                }
                return;
            }
            // The bytes so far were the start of a character that this byte
            // breaks: they are one replacement, and the byte starts anew.
            Replace();
        }
        if (byte < 0x80) {
            Ascii(byte);
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            Start(byte, 1, 0x80, 0xBF);
        } else if (byte == 0xE0) {
            Start(byte, 2, 0xA0, 0xBF);
        } else if (byte == 0xED) {
            Start(byte, 2, 0x80, 0x9F);  // no surrogates
        } else if (byte >= 0xE1 && byte <= 0xEF) {
            Start(byte, 2, 0x80, 0xBF);
        } else if (byte == 0xF0) {
            Start(byte, 3, 0x90, 0xBF);
        } else if (byte >= 0xF1 && byte <= 0xF3) {
            Start(byte, 3, 0x80, 0xBF);
        } else if (byte == 0xF4) {
            Start(byte, 3, 0x80, 0x8F);  // nothing above U+10FFFF
        } else {
            // A continuation byte without a start, or a byte no character
            // begins with (0xC0, 0xC1, 0xF5 to 0xFF).
            Replace();
        }
    }

    void Start(unsigned char byte, int need, unsigned char low, unsigned char high) {
        m_pending[0] = static_cast<char>(byte);
        m_have = 1;
        m_need = need;
        m_low = low;
        m_high = high;
    }

    void Replace() {
        static const char kReplacement[] = "\xEF\xBF\xBD";
        m_sink(kReplacement, 3);
        m_have = 0;
        m_need = 0;
    }

    void Ascii(unsigned char byte) {
        static const char kHex[] = "0123456789ABCDEF";
        char text[6] = {'\\', 0, 0, 0, 0, 0};
        switch (byte) {
            case '"':
            case '\\':
                text[1] = static_cast<char>(byte);
                break;
            case '\b':
                text[1] = 'b';
                break;
            case '\f':
                text[1] = 'f';
                break;
            case '\n':
                text[1] = 'n';
                break;
            case '\r':
                text[1] = 'r';
                break;
            case '\t':
                text[1] = 't';
                break;
            default:
                if (byte >= 0x20) {
                    const char plain = static_cast<char>(byte);
                    m_sink(&plain, 1);
                    return;
                }
                text[1] = 'u';
                text[2] = '0';
                text[3] = '0';
                text[4] = kHex[byte >> 4];
                text[5] = kHex[byte & 0xF];
                m_sink(text, 6);
                return;
        }
        m_sink(text, 2);
    }

    Sink m_sink;
    char m_pending[4] = {};
    int m_have = 0;
    int m_need = 0;  // continuation bytes still to come
    unsigned char m_low = 0x80;
    unsigned char m_high = 0xBF;
};

}  // namespace zvDiscovery
