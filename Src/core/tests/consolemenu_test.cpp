// Console menus: layout, choices, value entry, validators, signals; and the
// wait for ENTER.
#include "core/settings/ConsoleMenu.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

using ywCore::ConsoleMenu;
using ywCore::ConsoleMenuItem;

// A dialog as the agent's dialogs are: a menu subclass that sets its texts.
class TestMenu : public ConsoleMenu {
public:
    TestMenu(std::istream& in, std::ostream& out) : ConsoleMenu(in, out) {}
    void SetTexts(const std::string& title, const std::string& footer, const std::string& saved) {
        m_title = title;
        m_footer = footer;
        m_savedMessage = saved;
    }
};

struct MenuFixture : ::testing::Test {
    std::istringstream in;
    std::ostringstream out;
    TestMenu menu{in, out};
    ConsoleMenuItem host, port, pass;

    void SetUp() override {
        host.label = "Host";
        host.ownValue = "example.test";
        port.label = "Port";
        port.ownValue = "443";
        pass.label = "Password";
        pass.masked = true;
        menu.AddItem(&host);
        menu.AddItem(&pass);
        menu.AddItem(&port);
    }
    int RunWith(const std::string& input) {
        in.str(input);
        in.clear();
        out.str("");
        return menu.Run();
    }
    std::string Menu() const {
        return "\n   0. Cancel and Exit without Saving\n"
               "   1. Host  [" +
               host.ownValue +
               "]\n"
               "   2. Password  [" +
               std::string(pass.ownValue.size(), '*') +
               "]\n"
               "   3. Port  [" +
               port.ownValue +
               "]\n"
               "   4. Save Changes and Exit\n"
               "\nChoose an option>";
    }
    size_t Count(const std::string& text) const {
        size_t n = 0;
        const std::string all = out.str();
        for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1))
            ++n;
        return n;
    }
};

TEST(ConsoleMenuItemTest, DefaultsBindTheItemToItself) {
    ConsoleMenuItem item;
    EXPECT_TRUE(item.readsInput);
    EXPECT_FALSE(item.masked);
    EXPECT_EQ(item.label, "<empty>");
    EXPECT_EQ(item.labelWidth, 0u);
    EXPECT_EQ(item.item, &item);
    EXPECT_EQ(item.value, &item.ownValue);
    EXPECT_EQ(item.ownValue, "");
    EXPECT_TRUE(item.entered.empty());
    EXPECT_TRUE(item.visible);
    EXPECT_TRUE(item.validator.empty());
    EXPECT_TRUE(item.selected.empty());
}

TEST_F(MenuFixture, ShowMenuLayout) {
    menu.SetTexts("Proxy settings", "Footer text", "");
    port.labelWidth = 8;
    const int count = menu.ShowMenu(menu.GetVisibleItems());
    EXPECT_EQ(count, 3);
    EXPECT_EQ(out.str(),
              "\nProxy settings\n"
              "   0. Cancel and Exit without Saving\n"
              "   1. Host  [example.test]\n"
              "   2. Password  []\n"
              "   3. Port      [443]\n"
              "   4. Save Changes and Exit\n"
              "\nFooter text\n"
              "\nChoose an option>");
}

TEST_F(MenuFixture, CancelSaveAndEndOfInput) {
    menu.SetTexts("", "", "Settings saved.");
    EXPECT_EQ(RunWith("0\n"), 0);
    EXPECT_EQ(out.str(), Menu());
    EXPECT_EQ(RunWith("4\n"), 1);
    EXPECT_EQ(out.str(), Menu() + "Settings saved.\n\n");
    EXPECT_EQ(RunWith(""), 0);
    EXPECT_EQ(out.str(), Menu());
    EXPECT_EQ(RunWith("4"), 0);  // the end of input ends the menu
}

TEST_F(MenuFixture, AllHiddenItemsShowTheErrorAndNumberSaveAsOne) {
    host.visible = pass.visible = port.visible = false;
    EXPECT_EQ(RunWith("7\n0\n"), 0);
    EXPECT_EQ(Count("Error: No menu was provided\n"), 2u);
    EXPECT_EQ(Count("Invalid input: 7\n"), 1u);
    EXPECT_EQ(RunWith("1\n"), 1);
}

TEST_F(MenuFixture, MaskedEntryEchoesAsterisksAndStoresTheText) {
    const std::string before = Menu();
    EXPECT_EQ(RunWith("2\nsecretvalue\n4\n"), 1);
    EXPECT_EQ(pass.ownValue, "secretvalue");
    EXPECT_EQ(out.str(), before + "Enter Password\n" + std::string(11, '*') + "\n" + Menu());
    EXPECT_NE(Menu().find("   2. Password  [***********]\n"), std::string::npos);
}

TEST_F(MenuFixture, InvalidChoicesShowTheMenuAgain) {
    const char* invalid[] = {"abc", "-1", " 1", "1 ", "5", "99999999999", "0x1"};
    for (const char* line : invalid) {
        EXPECT_EQ(RunWith(std::string(line) + "\n0\n"), 0) << line;
        EXPECT_EQ(out.str(), Menu() + "Invalid input: " + line + "\n" + Menu()) << line;
    }
    EXPECT_EQ(RunWith("\n0\n"), 0);
    EXPECT_EQ(out.str(), Menu() + "Please select an option to continue.\n" + Menu());
}

TEST_F(MenuFixture, PlusSignChoosesTheEntry) {
    EXPECT_EQ(RunWith("+3\n8080\n0\n"), 0);
    EXPECT_EQ(port.ownValue, "8080");
    EXPECT_NE(out.str().find("Enter Port\n"), std::string::npos);
    EXPECT_EQ(out.str().find("8080\n"), std::string::npos);  // an unmasked value is not echoed
    EXPECT_NE(out.str().find("   3. Port  [8080]\n"), std::string::npos);
}

TEST_F(MenuFixture, RejectedValueKeepsTheOldOneAndRaisesNothing) {
    int raised = 0;
    port.entered.connect([&](ConsoleMenuItem*, const std::string&) { ++raised; });
    port.validator = [](std::string v) { return !v.empty() && v.size() <= 5; };
    EXPECT_EQ(RunWith("3\n1234567\n3\n80\n0\n"), 0);
    EXPECT_EQ(Count("Error: Invalid entry\n"), 1u);
    EXPECT_EQ(port.ownValue, "80");
    EXPECT_EQ(raised, 1);
}

TEST_F(MenuFixture, StoredValueRaisesSlotsInOrderThenSelected) {
    std::vector<std::string> calls;
    std::string bound = "old";
    host.value = &bound;
    host.entered.connect([&](ConsoleMenuItem* item, const std::string& v) {
        calls.push_back("slot1 " + item->label + " " + v);
    });
    host.entered.connect(
        [&](ConsoleMenuItem*, const std::string& v) { calls.push_back("slot2 " + v); });
    host.selected = [&](ConsoleMenuItem* item) { calls.push_back("selected " + *item->value); };
    EXPECT_EQ(RunWith("1\nnew.example\n0\n"), 0);
    EXPECT_EQ(bound, "new.example");
    EXPECT_EQ(host.ownValue, "example.test");
    EXPECT_EQ(calls, (std::vector<std::string>{"slot1 Host new.example", "slot2 new.example",
                                               "selected new.example"}));
}

TEST_F(MenuFixture, ActionEntryStoresEmptyValueAndCanChangeVisibility) {
    ConsoleMenuItem action;
    action.label = "Use proxy";
    action.readsInput = false;
    action.ownValue = "was";
    int raised = 0;
    action.entered.connect([&](ConsoleMenuItem*, const std::string&) { ++raised; });
    action.selected = [&](ConsoleMenuItem*) { pass.visible = false; };
    menu.AddItem(&action);
    // Entry 4 is the action; afterwards Password is hidden and the action is 3.
    EXPECT_EQ(RunWith("4\n3\n"), 0);
    EXPECT_EQ(action.ownValue, "");
    EXPECT_EQ(raised, 2);
    EXPECT_NE(out.str().find("   3. Use proxy  []\n   4. Save Changes and Exit\n"),
              std::string::npos);
}

TEST_F(MenuFixture, ConversionErrorOfASlotIsInvalidInputOthersPropagate) {
    port.entered.connect(
        [](ConsoleMenuItem*, const std::string& v) { boost::lexical_cast<int>(v); });
    EXPECT_EQ(RunWith("+3\nabc\n0\n"), 0);
    EXPECT_EQ(port.ownValue, "abc");  // stored before the slot ran
    EXPECT_EQ(Count("Invalid input: +3\n"), 1u);

    host.validator = [](std::string) -> bool { throw std::runtime_error("boom"); };
    EXPECT_THROW(RunWith("1\nx\n0\n"), std::runtime_error);
}

TEST_F(MenuFixture, EndOfInputWhileTypingKeepsWhatWasRead) {
    EXPECT_EQ(RunWith("3\n80"), 0);
    EXPECT_EQ(port.ownValue, "80");
    EXPECT_EQ(RunWith("2\nab"), 0);
    EXPECT_EQ(pass.ownValue, "ab");
    EXPECT_NE(out.str().find("Enter Password\n**\n"), std::string::npos);
}

TEST_F(MenuFixture, SameItemAddedTwiceIsShownTwice) {
    menu.AddItem(&host);
    menu.ShowMenu(menu.GetVisibleItems());
    EXPECT_EQ(Count("Host  [example.test]"), 2u);
    EXPECT_NE(out.str().find("   5. Save Changes and Exit"), std::string::npos);
}

struct WaitCase {
    const char* input;
    int prompts;
};

TEST(ConsoleWaitTest, ReturnsOnEmptyLineQuitOrEndOfInput) {
    const WaitCase cases[] = {{"y\n\n", 2},       {"quit\n", 1},  {"Q\nx\n", 1}, {"", 1},
                              {"a\nb\r\nc\n", 4}, {"\r\nx\n", 1}, {"a\nb", 2}};
    for (const WaitCase& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out;
        ywCore::ConsoleWait("Press ENTER to continue...", in, out);
        std::string expected;
        for (int i = 0; i < c.prompts; ++i) expected += "Press ENTER to continue...\n";
        EXPECT_EQ(out.str(), expected) << c.input;
    }
}

TEST(ConsoleWaitTest, LogsEachWaitAndTheReturn) {
    zvtest::StartLogCapture(ywCore::logger::info);
    std::istringstream in("y\n\n");
    std::ostringstream out;
    ywCore::ConsoleWait(nullptr, in, out);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(zvtest::LogTexts(),
              (std::vector<std::string>{"waiting for input, prompt []",
                                        "waiting for input, prompt []", "returns"}));
}

}  // namespace
