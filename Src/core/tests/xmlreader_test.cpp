// The XML reader behind xml::Parse: the trees it builds are the property
// tree reader's trees for every flag combination, it refuses what is not
// well formed, and its bound on entries holds while the tree is built.
#include "core/settings/XmlReader.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/property_tree/xml_parser.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/base/Limits.h"
#include "core/errors/exceptions.h"
#include "core/settings/XmlParameters.h"
#include "fork_harness.h"

namespace {

using ywCore::XmlTree_t;
namespace xp = boost::property_tree::xml_parser;

// The tree as text, each entry with its exact key and data, for comparing
// and for showing what differs.
void Dump(const XmlTree_t& tree, std::string& out, int level = 0) {
    out += "[" + tree.data() + "]\n";
    for (const auto& child : tree) {
        out += std::string(static_cast<std::size_t>(level) * 2, ' ') + child.first + " = ";
        Dump(child.second, out, level + 1);
    }
}

std::string Dump(const XmlTree_t& tree) {
    std::string out;
    Dump(tree, out);
    return out;
}

// A run of text with entities and white space runs, longer than the reader
// decodes into a scratch text (it hands such a run over as a text of its
// own), between `head` and `tail`.
std::string WithLargeRun(const std::string& head, const std::string& tail) {
    std::string run;
    while (run.size() < 100 * 1024) run += "a &amp; &#x20AC;\t&lt;b&gt;  \n ";
    return head + run + tail;
}

TEST(XmlReader, TreesEqualThoseOfThePropertyTreeReaderForEveryFlagCombination) {
    const std::string documents[] = {
        WithLargeRun("<r>", "</r>"),
        WithLargeRun("<r>lead<!--c--><![CDATA[ cd ]]>", "<e/>tail</r>"),
        WithLargeRun("<r><a>x</a>  ", "  </r>"),
        "",
        "  \n ",
        "<!-- only a comment -->",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<str_map>\n\t<a>1</a>\n\t<b/>\n"
        "\t<c>x &amp; y</c>\n\t<d>&#32;  </d>\n</str_map>\n",
        "<rpc><ver>1</ver><session><i_session>S</i_session><i_pos>0</i_pos></session>"
        "<data><_file_names>a b</_file_names></data></rpc>",
        "<r x=\"1\" y='two &amp; &lt;3&gt;' z=\" sp  aced\t\" w=\"\"><e a=\"&#65;&#x42;\"/></r>",
        "<r a = \"1\"\n b='2'c=\"&quot;'\"/>",
        "<!-- top --><r><!-- in --> t <!--x-->u<!---->\n</r><!-- after -->",
        "<r><![CDATA[ <raw> & ]]> tail<![CDATA[]]><![CDATA[  ]]></r>",
        "<r>&lt;&gt;&amp;&quot;&apos;&#32;&#x20AC;&#128512;&#xe9;&#10;x</r>",
        "<r>  lead <b>in</b> mid <c/>  trail  </r>",
        "<r>\n\t<a>  x \t\n y  </a>\n\t<b>   </b>\r\n\t<c> a&#32; </c><d>&#32;</d></r>",
        "<a><b><c><d>deep</d></c></b><b>2</b><B>3</B></a>",
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<?pi data?><r><?inner x?>v<?x?>w</r><?end?>\n",
        "<r>x</r  >",
        "<\xC3\xA4 \xC3\xB6=\"\xC3\xBC\">\xE2\x82\xAC</\xC3\xA4>",
        "<r>a>b]]>c</r>",
        "<a.b><c:d>1</c:d></a.b>",
        "<r>\n  one\n  two\n</r>",
    };
    const int flagSets[] = {0,
                            xp::no_concat_text,
                            xp::no_comments,
                            xp::trim_whitespace,
                            xp::no_concat_text | xp::no_comments,
                            xp::no_concat_text | xp::trim_whitespace,
                            xp::no_comments | xp::trim_whitespace,
                            xp::no_concat_text | xp::no_comments | xp::trim_whitespace};
    for (const std::string& document : documents) {
        for (const int flags : flagSets) {
            std::istringstream in(document);
            XmlTree_t expected;
            xp::read_xml(in, expected, flags);
            EXPECT_EQ(Dump(ywCore::xml::Parse(document, flags)), Dump(expected))
                << "flags " << flags << ", document: " << document;
        }
    }
}

// The events as one line of text.
class EventLog final : public ywCore::xml::XmlEvents {
public:
    void StartElement(std::string_view name) override { text += "<" + std::string(name) + ">"; }
    void Attribute(std::string_view name, std::string_view value) override {
        text += "@" + std::string(name) + "=" + std::string(value);
    }
    void EndElement() override { text += "</>"; }
    void Text(std::string_view value) override { text += "'" + std::string(value) + "'"; }
    void Comment(std::string_view value) override { text += "#" + std::string(value); }
    std::string text;
};

// A view of no text at all (no buffer behind it) is read like an empty text.
TEST(XmlReader, ViewWithoutABufferReportsNothing) {
    EventLog events;
    EXPECT_NO_THROW(ywCore::xml::ReadXml(std::string_view(), 0, events));
    EXPECT_EQ(events.text, "");
    ywCore::xml::ReadXml(std::string_view("<r a='1'>x<!--c--></r>"), 0, events);
    EXPECT_EQ(events.text, "<r>@a=1'x'#c</>");
}

TEST(XmlReader, TextThatIsNotWellFormedIsRefused) {
    const std::string malformed[] = {
        "<r>",
        "<r",
        "<r><a></r>",
        "<r></a>",
        // A closing name that only begins or extends the open one.
        "<rr></r>",
        "<r></rr>",
        "<r></r",
        "</r>",
        "<r>x",
        "<r>&foo;</r>",
        // The same in a run long enough to be decoded into a text of its own.
        "<r>" + std::string(70000, 'a') + "&amp;&foo;</r>",
        "<r>" + std::string(70000, 'a') + "&amp;&#65</r>",
        "<r>a & b</r>",
        "<r a=\"&unknown;\"/>",
        "<r>&#;</r>",
        "<r>&#0;</r>",
        "<r>&#x110000;</r>",
        "<r>&#xD800;</r>",
        "<r>&#65</r>",
        "<r/>junk",
        "junk<r/>",
        "<r/><s/>",
        "<![CDATA[x]]><r/>",
        std::string("<r>\0</r>", 8),
        std::string("<r/>\0", 5),
        "<r a=1/>",
        "<r a='1/>",
        "<r a/>",
        "<r><!-- x</r>",
        "<r><![CDATA[x</r>",
        "<r><?pi</r>",
        // The "?" that opens an instruction cannot also close it.
        "<?>",
        "<r><?>x</r>",
        "<r><!ELEMENT r ANY></r>",
        "<>",
    };
    for (const std::string& text : malformed) {
        EXPECT_THROW(ywCore::xml::Parse(text, 0), xp::xml_parser_error) << text;
    }

    // A document type declaration is refused as such, wherever it stands.
    for (const char* text : {"<!DOCTYPE r><r/>", "<?xml version=\"1.0\"?><!DOCTYPE r [ ]><r/>",
                             "<r><!DOCTYPE r></r>"}) {
        try {
            ywCore::xml::Parse(text, 0);
            ADD_FAILURE() << "no exception: " << text;
        } catch (const w32_exception& e) {
            EXPECT_EQ(e.GetErrorCode(), 22u) << text;
        }
    }
}

// What a forked child's resident set grew by while it ran the step, in bytes:
// the peak after the step against the resident set before it.
long long Kibibytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::stoll(line.substr(field.size() + 1));
        }
    }
    return -1;
}

TEST(XmlReader, EntriesPastTheLimitAreRefusedWhileTheTreeIsBuilt) {
    const std::string limitText =
        "exceeds the limit of [" + std::to_string(ywCore::kMaxXmlElements) + "] elements";
    auto Expect27 = [&](const std::string& text) -> std::string {
        try {
            ywCore::xml::Parse(text, 0);
            return "accepted";
        } catch (const w32_exception& e) {
            if (e.GetErrorCode() != 27u) return "code " + std::to_string(e.GetErrorCode());
            if (std::string(e.what()).find(limitText) == std::string::npos) return e.what();
        }
        return "";
    };

    // The root and its children make the limit exactly; one attribute more
    // passes it, as does a comment kept in the tree.
    std::string children;
    for (std::size_t i = 1; i < ywCore::kMaxXmlElements; ++i) children += "<a/>";
    EXPECT_EQ(ywCore::xml::Parse("<r>" + children + "</r>", 0).front().second.size(),
              ywCore::kMaxXmlElements - 1);
    EXPECT_EQ(Expect27("<r k=\"\">" + children + "</r>"), "");
    EXPECT_EQ(Expect27("<r><!---->" + children + "</r>"), "");
    EXPECT_NO_THROW(ywCore::xml::Parse("<r><!---->" + children + "</r>", xp::no_comments));

    // 16 MiB of empty elements, bare or each with an attribute (which the
    // tree keeps under a node of its own): refused long before the tree
    // grows large.
    for (const char* unit : {"<a/>", "<a b=\"\"/>"}) {
        const auto outcome = fork_harness::RunInChild([&] {
            std::string text = "<r>";
            while (text.size() < 16u * 1024 * 1024) text += unit;
            text += "</r>";
            // Start the peak afresh where the kernel allows it.
            std::ofstream("/proc/self/clear_refs") << "5";
            const long long before = Kibibytes("VmRSS");
            const std::string refused = Expect27(text);
            if (!refused.empty()) return refused;
            const long long grown = Kibibytes("VmHWM") - before;
#if defined(__SANITIZE_ADDRESS__)
            // The sanitizer's allocator costs several times the plain one.
            (void)grown;
            return std::string();
#else
            return grown < 100 * 1024 ? std::string() : "grew by " + std::to_string(grown) + " KiB";
#endif
        });
        EXPECT_TRUE(WIFEXITED(outcome.status)) << unit << ": " << outcome.status;
        EXPECT_EQ(outcome.report, "") << unit;
    }
}

}  // namespace
