// The yes/no question of the connection dialog reads one answer line: an
// empty line is the default "No", and a later line never answers it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "Agent.Service/ConnectDialog.h"

namespace {

TEST(ConnectDialogAnswerTest, AnEmptyLineIsTheDefaultNo) {
    const struct {
        const char* input;
        bool answer;
        const char* left;  // what the next reader finds
    } cases[] = {
        {"\nyes\n", false, "yes\n"},
        {"\r\nyes\n", false, "yes\n"},
        {"   \nyes\n", false, "yes\n"},
        {"yes\n7\n", true, "7\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::istringstream in(c.input);
        std::ostringstream out;
        ConnectDialogImpl dialog(0, in, out);
        EXPECT_EQ(dialog.AskYesNo("Trust it?"), c.answer);
        std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(rest, c.left);
    }
}

}  // namespace
