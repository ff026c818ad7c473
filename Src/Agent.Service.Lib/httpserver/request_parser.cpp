#include "Agent.Service.Lib/httpserver/request_parser.h"

#include <limits>

namespace http {
namespace server3 {

namespace {

bool is_char(int c) {
    return c >= 0 && c <= 127;
}

bool is_ctl(int c) {
    return (c >= 0 && c <= 31) || c == 127;
}

bool is_tspecial(int c) {
    switch (c) {
        case '(':
        case ')':
        case '<':
        case '>':
        case '@':
        case ',':
        case ';':
        case ':':
        case '\\':
        case '"':
        case '/':
        case '[':
        case ']':
        case '?':
        case '=':
        case '{':
        case '}':
        case ' ':
        case '\t':
            return true;
        default:
            return false;
    }
}

bool is_token(int c) {
    return is_char(c) && !is_ctl(c) && !is_tspecial(c);
}

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// number * 10 + digit, or false when that would pass the largest 32-bit
// signed value: a version that long is no version.
bool add_digit(std::int32_t& number, int c) {
    const std::int32_t digit = c - '0';
    if (number > (std::numeric_limits<std::int32_t>::max() - digit) / 10) return false;
    number = number * 10 + digit;
    return true;
}

}  // namespace

request_parser::result_type request_parser::consume(request& req, char input) {
    // Bytes with the top bit set are no characters: compare them as 128..255.
    const int c = static_cast<unsigned char>(input);
    switch (m_state) {
        case 0:
            if (!is_token(c)) return bad;
            req.method.push_back(input);
            m_state = 1;
            return indeterminate;
        case 1:
            if (c == ' ') {
                m_state = 2;
                return indeterminate;
            }
            if (!is_token(c)) return bad;
            req.method.push_back(input);
            return indeterminate;
        case 2:
            if (c == ' ') {
                m_state = 3;
                return indeterminate;
            }
            if (is_ctl(c)) return bad;
            req.uri.push_back(input);
            return indeterminate;
        case 3:
        case 4:
        case 5:
        case 6: {
            static const char kProtocol[] = "HTTP";
            if (c != kProtocol[m_state - 3]) return bad;
            ++m_state;
            return indeterminate;
        }
        case 7:
            if (c != '/') return bad;
            req.version_major = 0;
            req.version_minor = 0;
            m_state = 8;
            return indeterminate;
        case 8:
            if (!is_digit(c) || !add_digit(req.version_major, c)) return bad;
            m_state = 9;
            return indeterminate;
        case 9:
            if (c == '.') {
                m_state = 10;
                return indeterminate;
            }
            if (!is_digit(c) || !add_digit(req.version_major, c)) return bad;
            return indeterminate;
        case 10:
            if (!is_digit(c) || !add_digit(req.version_minor, c)) return bad;
            m_state = 11;
            return indeterminate;
        case 11:
            if (c == '\r') {
                m_state = 12;
                return indeterminate;
            }
            if (!is_digit(c) || !add_digit(req.version_minor, c)) return bad;
            return indeterminate;
        case 12:
            if (c != '\n') return bad;
            m_state = 13;
            return indeterminate;
        case 13:
            if (c == '\r') {
                m_state = 19;
                return indeterminate;
            }
            if (!req.headers.empty() && (c == ' ' || c == '\t')) {
                m_state = 14;
                return indeterminate;
            }
            if (!is_token(c)) return bad;
            req.headers.push_back(header{utf_string(1, input), utf_string()});
            m_state = 15;
            return indeterminate;
        case 14:
            if (c == '\r') {
                m_state = 18;
                return indeterminate;
            }
            if (c == ' ' || c == '\t') return indeterminate;
            if (is_ctl(c)) return bad;
            req.headers.back().value.push_back(input);
            m_state = 17;
            return indeterminate;
        case 15:
            if (c == ':') {
                m_state = 16;
                return indeterminate;
            }
            if (!is_token(c)) return bad;
            req.headers.back().name.push_back(input);
            return indeterminate;
        case 16:
            if (c != ' ') return bad;
            m_state = 17;
            return indeterminate;
        case 17:
            if (c == '\r') {
                m_state = 18;
                return indeterminate;
            }
            if (is_ctl(c)) return bad;
            req.headers.back().value.push_back(input);
            return indeterminate;
        case 18:
            if (c != '\n') return bad;
            m_state = 13;
            return indeterminate;
        case 19:
            return c == '\n' ? good : bad;
        default:
            return bad;
    }
}

}  // namespace server3
}  // namespace http
