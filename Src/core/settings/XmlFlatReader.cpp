#include "core/settings/XmlFlatReader.h"

#include <utility>

#include "core/settings/XmlReader.h"
#include "core/text/lessiPred.h"

namespace ywCore {
namespace xml {

namespace {

class FlatDocumentEvents final : public XmlEvents {
public:
    FlatDocumentEvents(std::string_view root, FlatEntries_t& entries)
        : m_root(root), m_entries(entries) {}

    bool FoundRoot() const { return m_foundRoot; }

    void StartElement(std::string_view name) override {
        ++m_depth;
        if (m_depth == 1) {
            m_inRoot = SameElementName(name, m_root);
            m_foundRoot = m_foundRoot || m_inRoot;
        } else if (m_inRoot && m_depth == 2) {
            m_name.assign(name);
            m_text.clear();
            m_skip = false;
        } else if (m_inRoot && m_depth == 3) {
            m_skip = true;
        }
    }

    void Attribute(std::string_view, std::string_view) override {
        if (m_inRoot && m_depth == 2) m_skip = true;
    }

    void Text(std::string_view text) override {
        if (m_inRoot && m_depth == 2) m_text.append(text);
    }

    void OwnedText(std::string&& text) override {
        if (!m_inRoot || m_depth != 2) return;
        if (m_text.empty()) {
            m_text = std::move(text);
        } else {
            m_text.append(text);
        }
    }

    void Comment(std::string_view) override {
        if (m_inRoot && m_depth == 2) m_skip = true;
    }

    void EndElement() override {
        if (m_inRoot && m_depth == 2 && !m_skip) {
            m_entries.emplace_back(std::move(m_name), std::move(m_text));
        }
        if (m_depth == 1) m_inRoot = false;
        --m_depth;
    }

private:
    const std::string_view m_root;
    FlatEntries_t& m_entries;
    std::size_t m_depth = 0;
    bool m_inRoot = false;
    bool m_foundRoot = false;
    // The child being read.
    utf_string m_name;
    utf_string m_text;
    bool m_skip = false;
};

}  // namespace

bool ReadFlatDocument(const utf_string& text, std::string_view root, FlatEntries_t& entries) {
    FlatDocumentEvents events(root, entries);
    ReadXml(text, 0, events);
    return events.FoundRoot();
}

}  // namespace xml
}  // namespace ywCore
