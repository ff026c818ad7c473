#include "core/settings/XmlWriter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/base/Limits.h"
#include "core/errors/exceptions.h"

namespace ywCore {
namespace xml {

namespace {

void AppendIndent(utf_string& out, std::size_t depth) {
    out.append(depth, '\t');
}

// The entity a character of text is written as; empty for one written as
// it is.
std::string_view EntityOf(char c) {
    switch (c) {
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '&':
            return "&amp;";
        case '"':
            return "&quot;";
        case '\'':
            return "&apos;";
        default:
            return std::string_view();
    }
}

[[noreturn]] void ThrowNulValue(const utf_string& key) {
    throw w32_exception("value of key [" + key + "] holds a NUL character, which XML cannot carry",
                        kErrorMalformed);
}

}  // namespace

void AppendEscapedText(utf_string& out, const utf_string& text) {
    if (text.empty()) return;
    if (text.find_first_not_of(' ') == utf_string::npos) {
        out += "&#32;";
        out.append(text.size() - 1, ' ');
        return;
    }
    // Most texts hold nothing to escape: appended whole.
    const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
        return c == '<' || c == '>' || c == '&' || c == '"' || c == '\'';
    });
    if (plain) {
        out += text;
        return;
    }
    // Measured first, so that the text grows once and is filled in place.
    std::size_t escaped = 0;
    std::size_t extra = 0;
    for (const char c : text) {
        const std::size_t size = EntityOf(c).size();
        escaped += size != 0 ? 1 : 0;
        extra += size;
    }
    extra -= escaped;  // each entity stands for one character
    const std::size_t start = out.size();
    out.resize(start + text.size() + extra);
    char* at = &out[start];
    for (const char c : text) {
        const std::string_view entity = EntityOf(c);
        if (entity.empty()) {
            *at++ = c;
        } else {
            std::memcpy(at, entity.data(), entity.size());
            at += entity.size();
        }
    }
}

std::size_t EscapedTextLength(const utf_string& text) {
    if (text.empty()) return 0;
    if (text.find_first_not_of(' ') == utf_string::npos) return text.size() + 4;
    std::size_t length = text.size();
    for (const char c : text) {
        const std::size_t size = EntityOf(c).size();
        if (size != 0) length += size - 1;
    }
    return length;
}

std::size_t LeafElementLength(std::size_t depth, std::string_view name, const utf_string& text) {
    if (text.empty()) return depth + name.size() + 4;
    return depth + 2 * name.size() + EscapedTextLength(text) + 6;
}

void RequireNoNul(const utf_string& key, const utf_string& value) {
    if (value.find('\0') != utf_string::npos) ThrowNulValue(key);
}

void ThrowTooLarge(std::uint64_t maxBytes) {
    throw w32_exception(
        "the XML text exceeds the limit of [" + std::to_string(maxBytes) + "] bytes",
        kErrorTooLarge);
}

namespace {

// True for a text written as it stands: no character to escape, and not
// made only of spaces.
bool IsPlainText(const utf_string& text) {
    bool allSpaces = true;
    for (const char c : text) {
        if (c == '<' || c == '>' || c == '&' || c == '"' || c == '\'') return false;
        allSpaces = allSpaces && c == ' ';
    }
    return !allSpaces;
}

// Copies the bytes to `at`; returns the position behind them.
char* Put(char* at, std::string_view bytes) {
    std::memcpy(at, bytes.data(), bytes.size());
    return at + bytes.size();
}

}  // namespace

void AppendLeafElement(utf_string& out, std::size_t depth, std::string_view name,
                       const utf_string& text) {
    // The common element, empty or with text written as it stands, is laid
    // out in one piece: the text grows once.
    if (text.empty() || IsPlainText(text)) {
        const std::size_t start = out.size();
        const std::size_t size =
            text.empty() ? depth + 1 + name.size() + 3 : depth + 2 * name.size() + text.size() + 6;
        out.resize(start + size);
        char* at = &out[start];
        at = std::fill_n(at, depth, '\t');
        *at++ = '<';
        at = Put(at, name);
        if (text.empty()) {
            Put(at, "/>\n");
            return;
        }
        *at++ = '>';
        at = Put(at, text);
        at = Put(at, "</");
        at = Put(at, name);
        Put(at, ">\n");
        return;
    }
    AppendIndent(out, depth);
    out += '<';
    out += name;
    out += '>';
    AppendEscapedText(out, text);
    out += "</";
    out += name;
    out += ">\n";
}

namespace {

// Appends a tag line, indentation + open + name + ">\n", laid out in one
// piece: the text grows once.
void AppendTagLine(utf_string& out, std::size_t depth, std::string_view open,
                   std::string_view name) {
    const std::size_t start = out.size();
    out.resize(start + depth + open.size() + name.size() + 2);
    char* at = std::fill_n(&out[start], depth, '\t');
    at = Put(at, open);
    at = Put(at, name);
    Put(at, ">\n");
}

}  // namespace

void AppendStartTag(utf_string& out, std::size_t depth, std::string_view name) {
    AppendTagLine(out, depth, "<", name);
}

void AppendEndTag(utf_string& out, std::size_t depth, std::string_view name) {
    AppendTagLine(out, depth, "</", name);
}

bool IsFlatRootName(const utf_string& root) {
    return !root.empty() && root.find('.') == utf_string::npos && root.front() != '<';
}

FlatDocumentWriter::FlatDocumentWriter(const utf_string& root, std::uint64_t maxBytes)
    : m_root(root), m_text(kDeclaration), m_maxBytes(maxBytes) {
    AppendStartTag(m_text, 0, m_root);
}

void FlatDocumentWriter::Reserve(std::uint64_t entryBytes) {
    const std::uint64_t total = m_text.size() + entryBytes + m_root.size() + 4;
    if (total > m_maxBytes || total > m_text.max_size()) return;
    m_text.reserve(static_cast<std::size_t>(total));
}

void FlatDocumentWriter::Add(const utf_string& name, const utf_string& text) {
    Add(name, text, LeafElementLength(1, name, text));
}

void FlatDocumentWriter::Add(const utf_string& name, const utf_string& text,
                             std::size_t leafLength) {
    // The end tag is counted too: the document as Finish gives it.
    const std::uint64_t endTag = m_root.size() + 4;
    if (m_text.size() + leafLength + endTag > m_maxBytes) ThrowTooLarge(m_maxBytes);
    if (!m_hasNul && text.find('\0') != utf_string::npos) {
        m_hasNul = true;
        m_nulKey = name;
    }
    AppendLeafElement(m_text, 1, name, text);
    m_hasEntries = true;
}

utf_string FlatDocumentWriter::Finish() {
    if (m_hasNul) ThrowNulValue(m_nulKey);
    if (!m_hasEntries) return utf_string();
    AppendEndTag(m_text, 0, m_root);
    return std::move(m_text);
}

}  // namespace xml
}  // namespace ywCore
