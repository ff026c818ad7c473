#include "core/settings/XmlWriter.h"

#include <utility>

namespace ywCore {
namespace xml {

namespace {

void AppendIndent(utf_string& out, std::size_t depth) {
    out.append(depth, '\t');
}

}  // namespace

void AppendEscapedText(utf_string& out, const utf_string& text) {
    if (text.empty()) return;
    if (text.find_first_not_of(' ') == utf_string::npos) {
        out += "&#32;";
        out.append(text.size() - 1, ' ');
        return;
    }
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* entity = nullptr;
        switch (text[i]) {
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '&':
                entity = "&amp;";
                break;
            case '"':
                entity = "&quot;";
                break;
            case '\'':
                entity = "&apos;";
                break;
            default:
                continue;
        }
        out.append(text, plain, i - plain);
        out += entity;
        plain = i + 1;
    }
    out.append(text, plain, utf_string::npos);
}

void AppendLeafElement(utf_string& out, std::size_t depth, std::string_view name,
                       const utf_string& text) {
    AppendIndent(out, depth);
    out += '<';
    out += name;
    if (text.empty()) {
        out += "/>\n";
        return;
    }
    out += '>';
    AppendEscapedText(out, text);
    out += "</";
    out += name;
    out += ">\n";
}

void AppendStartTag(utf_string& out, std::size_t depth, std::string_view name) {
    AppendIndent(out, depth);
    out += '<';
    out += name;
    out += ">\n";
}

void AppendEndTag(utf_string& out, std::size_t depth, std::string_view name) {
    AppendIndent(out, depth);
    out += "</";
    out += name;
    out += ">\n";
}

bool IsFlatRootName(const utf_string& root) {
    return !root.empty() && root.find('.') == utf_string::npos && root.front() != '<';
}

FlatDocumentWriter::FlatDocumentWriter(const utf_string& root)
    : m_root(root), m_text(kDeclaration), m_declarationSize(m_text.size()) {
    AppendStartTag(m_text, 0, m_root);
}

void FlatDocumentWriter::Add(const utf_string& name, const utf_string& text) {
    AppendLeafElement(m_text, 1, name, text);
    m_hasEntries = true;
}

utf_string FlatDocumentWriter::Finish() {
    if (m_hasEntries) {
        AppendEndTag(m_text, 0, m_root);
    } else {
        m_text.resize(m_declarationSize);
    }
    return std::move(m_text);
}

}  // namespace xml
}  // namespace ywCore
