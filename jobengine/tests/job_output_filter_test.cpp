// The output filter of a job program's stream: result text, extensions and
// progress blocks, whatever the chunking, and the bounds on what it keeps.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "jobengine/Limits.h"
#include "jobengine/exec/JobOutput.h"
#include "jobengine/exec/PollerOutputFilter.h"
#include "log_capture.h"

namespace {

using JobEngine::PollerOutputFilter;

// A filter over one stream and the progress blocks it reported.
struct FilterRun {
    explicit FilterRun(std::size_t limit = JobEngine::kMaxJobResultBytes)
        : progress([this](const zv::uuid::uuid_t& id, const std::string& text) {
              EXPECT_EQ(id, exec_id);
              blocks.push_back(text);
          }),
          filter(exec_id, progress, limit) {}

    void feed(const std::string& bytes) { filter.scan(bytes.data(), bytes.size()); }

    zv::uuid::uuid_t exec_id{{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0,
                              0xc0, 0xd0, 0xe0, 0xf0, 0x01}};
    std::vector<std::string> blocks;
    PollerOutputFilter::ProgressProc_t progress;
    PollerOutputFilter filter;
};

const std::string kProgressBlockJson = R"({"type":"progress","data":"half way"})";
const std::string kFinalResultJson = R"({"type":"result","outcome":"success","data":"done #1"})";
const std::string kProgressThenResult =
    "#PROGRESS::BEGIN#" + kProgressBlockJson + "#PROGRESS::END#" + kFinalResultJson;

class OutputFilterTest : public zvtest::FreshLogCaptureTest {};

TEST_F(OutputFilterTest, ProgressBlockThenResultReadsAsSuccess) {
    FilterRun run;
    run.feed(kProgressThenResult);
    EXPECT_EQ(run.blocks, std::vector<std::string>{kProgressBlockJson});
    EXPECT_EQ(run.filter.output(), kFinalResultJson);
    EXPECT_FALSE(run.filter.overflowed());
    const auto result = JobEngine::JobOutput::parse(run.filter.output());
    EXPECT_EQ(result.outcome, JobEngine::JobOutcome::success);
    EXPECT_EQ(result.data, "done #1");
    EXPECT_EQ(JobEngine::JobOutput::parse(run.blocks.at(0)).data, "half way");
}

TEST_F(OutputFilterTest, EverySplitIntoTwoChunksGivesTheSameResult) {
    // Escapes in strings and extensions must survive a split too.
    const std::string stream =
        R"(x"a\"#b"#PROGRESS\:\:BEGIN#p"#"q#PROGRESS::END#)" + kProgressThenResult;
    FilterRun whole;
    whole.feed(stream);
    ASSERT_EQ(whole.blocks.size(), 2u);
    for (std::size_t at = 0; at <= stream.size(); ++at) {
        FilterRun split;
        split.feed(stream.substr(0, at));
        split.feed(stream.substr(at));
        EXPECT_EQ(split.blocks, whole.blocks) << "split at " << at;
        EXPECT_EQ(split.filter.output(), whole.filter.output()) << "split at " << at;
    }
}

struct FilterScanCase {
    const char* name;
    std::string stream;
    std::string output;
    std::vector<std::string> blocks;
    // Every line after the log-site prefix, each as its line's beginning (the
    // logger masks the line end inside a progress block's line).
    std::vector<std::string> logged;
};

TEST_F(OutputFilterTest, ScanTable) {
    const std::string unknown = "Detected unknown output extension #";
    const std::string start = "Detected start of progress information in process output";
    const std::string end = "Detected end of progress information in process output:";
    const std::vector<FilterScanCase> cases = {
        {"hash inside a JSON string", R"({"data":"a#b#c"})", R"({"data":"a#b#c"})", {}, {}},
        {"escaped quote keeps the string open",
         R"({"data":"a\"#b#"})",
         R"({"data":"a\"#b#"})",
         {},
         {}},
        {"begin written with escaped colons",
         R"(a#PROGRESS\:\:BEGIN#p#PROGRESS::END#b)",
         "ab",
         {"p"},
         {start, end}},
        {"escaped hash and backslash in an extension",
         R"(a#X\#\\Y#b)",
         "ab",
         {},
         {unknown + R"(X#\Y# - ignored)"}},
        {"marker followed by a blank is unknown",
         "a#PROGRESS::BEGIN #b",
         "ab",
         {},
         {unknown + "PROGRESS::BEGIN # - ignored"}},
        {"two begins: only the text after the second",
         "#PROGRESS::BEGIN#one#PROGRESS::BEGIN#two#PROGRESS::END#",
         "",
         {"two"},
         {start, "Detected begin of progress information inside of not finished other progress",
          end}},
        {"end without begin",
         "a#PROGRESS::END#b",
         "ab",
         {},
         {"Detected end of progress information without previous progress begin"}},
        {"stream ends inside a block", "before#PROGRESS::BEGIN#lost", "before", {}, {start}},
        {"unterminated extension drops the rest", "{}#tail text", "{}", {}, {}},
        {"a lone quote makes the marker ordinary text",
         "say \"hi#PROGRESS::BEGIN#x",
         "say \"hi#PROGRESS::BEGIN#x",
         {},
         {}},
        {"UTF-8 passes unchanged",
         "gr\xc3\xbc\xc3\x9f#X#e",
         "gr\xc3\xbc\xc3\x9f"
         "e",
         {},
         {unknown + "X# - ignored"}},
    };
    for (const auto& c : cases) {
        zvtest::ClearLog();
        FilterRun run;
        run.feed(c.stream);
        EXPECT_EQ(run.filter.output(), c.output) << c.name;
        EXPECT_EQ(run.blocks, c.blocks) << c.name;
        const auto texts = zvtest::LogTexts();
        ASSERT_EQ(texts.size(), c.logged.size()) << c.name;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(texts[i].substr(0, c.logged[i].size()), c.logged[i]) << c.name;
        }
    }
}

TEST_F(OutputFilterTest, ResultPastTheStreamLimitIsMarkedAndNotKept) {
    FilterRun run(10);
    run.feed("0123456");
    EXPECT_FALSE(run.filter.overflowed());
    run.feed("789abc#PROGRESS::BEGIN#p#PROGRESS::END#def");
    EXPECT_EQ(run.filter.output(), "0123456789");
    EXPECT_TRUE(run.filter.overflowed());
    // Filtering goes on past the limit.
    EXPECT_EQ(run.blocks, std::vector<std::string>{"p"});
    EXPECT_EQ(run.filter.take_output(), "0123456789");
    EXPECT_EQ(run.filter.output(), "");
}

TEST_F(OutputFilterTest, ProgressBlockPastTheLimitIsDroppedWithAnError) {
    FilterRun run(8);
    run.feed("#PROGRESS::BEGIN#0123");
    run.feed("45678#PROGRESS::END#ok#PROGRESS::BEGIN#01234567#PROGRESS::END#");
    EXPECT_EQ(run.blocks, std::vector<std::string>{"01234567"});
    EXPECT_TRUE(zvtest::AnyLogContains("progress block exceeds the limit of [8] bytes"));
    EXPECT_EQ(run.filter.output(), "ok");
    EXPECT_FALSE(run.filter.overflowed());
}

TEST_F(OutputFilterTest, OverlongExtensionIsUnknownAndShowsItsKeptPart) {
    const std::string kept(JobEngine::kMaxExtensionBytes, 'e');
    FilterRun run;
    run.feed("a#" + kept);
    run.feed("PROGRESS::BEGIN#b");
    EXPECT_EQ(run.filter.output(), "ab");
    EXPECT_EQ(zvtest::LogTexts(), std::vector<std::string>{"Detected unknown output extension #" +
                                                           kept + "# - ignored"});
}

TEST_F(OutputFilterTest, CallbackReplacedAfterConstructionIsTheOneCalled) {
    std::vector<std::string> seen;
    PollerOutputFilter::ProgressProc_t progress;
    PollerOutputFilter filter(zv::uuid::uuid_t{}, progress);
    const std::string stream = "#PROGRESS::BEGIN#p#PROGRESS::END#";
    filter.scan(stream.data(), stream.size());  // no callable yet: skipped
    progress = [&](const zv::uuid::uuid_t&, const std::string& text) { seen.push_back(text); };
    filter.scan(stream.data(), stream.size());
    EXPECT_EQ(seen, std::vector<std::string>{"p"});
}

}  // namespace
