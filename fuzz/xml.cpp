// XML text as a peer's bytes reach the readers. The first byte chooses the
// reader and, for the tree reader, its flags (the property tree's: keep
// text runs apart, drop comments, trim white space, in any combination);
// the rest is the document.
//   tree:     the event reader, checked against what it promises its
//             consumers, then the tree parser built on it;
//   manifest: an exchange manifest as the queue processors read it;
//   str_map:  a message's property map through the flat reader (no flags)
//             and through the tree (with the flags);
//   document: a parameter document loaded and written back.
#include <boost/property_tree/detail/xml_parser_error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/xml/XmlParameters.h"
#include "core/base/Limits.h"
#include "core/errors/exceptions.h"
#include "core/settings/XmlParameters.h"
#include "core/settings/XmlReader.h"

namespace {

// What ReadXml promises a consumer: elements open and close in pairs,
// attributes come only right after an element opens, nothing nests deeper
// than kMaxXmlDepth or passes kMaxXmlElements entries, and no comment is
// reported when comments are dropped. A broken promise aborts.
class CheckingConsumer : public ywCore::xml::XmlEvents {
public:
    explicit CheckingConsumer(int flags) : m_flags(flags) {}

    void StartElement(std::string_view name) override {
        Require(!name.empty());
        ++m_depth;
        Require(m_depth <= ywCore::kMaxXmlDepth);
        Count();
        m_attributesAllowed = true;
    }
    void Attribute(std::string_view, std::string_view) override {
        Require(m_attributesAllowed && m_depth > 0);
        Count();
    }
    void EndElement() override {
        Require(m_depth > 0);
        --m_depth;
        m_attributesAllowed = false;
    }
    void Text(std::string_view) override {
        Require(m_depth > 0);
        Count();
        m_attributesAllowed = false;
    }
    void Comment(std::string_view) override {
        Require((m_flags & ywCore::xml::kNoComments) == 0);
        Count();
        m_attributesAllowed = false;
    }

    // After a document that was read to its end.
    void RequireClosed() const { Require(m_depth == 0); }

private:
    static void Require(bool condition) {
        if (!condition) std::abort();
    }
    void Count() {
        ++m_entries;
        Require(m_entries <= ywCore::kMaxXmlElements);
    }

    int m_flags;
    std::size_t m_depth = 0;
    std::size_t m_entries = 0;
    bool m_attributesAllowed = false;
};

void ReadTree(const std::string& text, int flags) {
    CheckingConsumer consumer(flags);
    try {
        ywCore::xml::ReadXml(text, flags, consumer);
        consumer.RequireClosed();
    } catch (const boost::property_tree::xml_parser::xml_parser_error&) {
    } catch (const w32_exception&) {
    }
    try {
        const ywCore::XmlTree_t tree = ywCore::xml::Parse(text, flags);
        utf_string root;
        ywCore::xml::FirstElementName(tree, root);
    } catch (const boost::property_tree::xml_parser::xml_parser_error&) {
    } catch (const w32_exception&) {
    }
}

void ReadStrMap(const std::string& text, int flags) {
    ywAsyncRpcCommon::CPropertyMap flat;
    ywAsyncRpcCommon::CXmlParameters::XmlToMap(text, flat, "str_map");
    ywAsyncRpcCommon::CPropertyMap tree;
    ywAsyncRpcCommon::CXmlParameters::XmlToMap(text, tree, "str_map", flags);
}

void ReadDocument(const std::string& text) {
    ywCore::TXmlParameters document;
    if (!document.LoadFromText(text)) return;
    try {
        document.SaveToText();
    } catch (const w32_exception&) {
        // A value holding a NUL (written as a character reference) cannot be
        // written back.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int flags = data[0] & 7;
    const int reader = (data[0] >> 3) & 3;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (reader) {
        case 0:
            ReadTree(text, flags);
            break;
        case 1: {
            ywAsyncRpcCommon::QueueManifest_t manifest;
            manifest.FromXml(text);
            break;
        }
        case 2:
            ReadStrMap(text, flags);
            break;
        default:
            ReadDocument(text);
            break;
    }
    return 0;
}
