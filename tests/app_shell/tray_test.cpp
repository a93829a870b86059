// The tray icon, its menu, its image and its language.
#include <gtest/gtest.h>

#include "app_shell/app_shell_commands.h"
#include "app_shell/tray.h"
#include "lib/command_table.h"
#include "platform/fake/fake_platform.h"

namespace cvn::app_shell {
namespace {

using platform::ButtonState;
using platform::MouseButton;
using platform::TrayIconEvent;
using platform::TrayIconEventKind;
using platform::fake::FakeApp;
using platform::fake::FakeTrayIcon;

// main starts hidden, so a showing action becomes visible; setup_tray must have made an icon with
// the id "main-tray".
struct TrayFixture : ::testing::Test {
    FakeApp app;
    FakeTrayIcon* tray = nullptr;
    void SetUp() override {
        app.add_window("main").visible = false;
        ASSERT_TRUE(setup_tray(app).ok());
        tray = app.trays_fake().icon("main-tray");
        ASSERT_NE(tray, nullptr);
    }
    // The (id, text) pairs in menu order; any disabled item also fails the test.
    std::vector<std::pair<std::string, std::string>> menu() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& item : tray->menu) {
            EXPECT_TRUE(item.enabled);
            out.emplace_back(item.id, item.text);
        }
        return out;
    }
    using Menu = std::vector<std::pair<std::string, std::string>>;
};

TEST_F(TrayFixture, StartsInChineseWithTheMenuOnRightClickOnly) {
    // The default language is Chinese, and the tooltip repeats the "open" item's text.
    EXPECT_EQ(menu(), (Menu{{"open", "打开窗口"}, {"quit", "退出"}}));
    EXPECT_EQ(tray->tooltip, "打开窗口");
    // A left click does not open the menu; it goes to the icon's click handling, tested below.
    EXPECT_FALSE(tray->spec.menu_on_left_click);
    EXPECT_EQ(tray->spec.icon.width, 18u);
    EXPECT_EQ(tray->spec.icon.height, 18u);
}

TEST(TrayIcon, IsAGreyWindowOutlineOnTransparentPixels) {
    const auto image = tray_icon_image();
    // 18 × 18 pixels of 4 RGBA bytes each: 1,296 bytes.
    ASSERT_EQ(image.rgba.size(), 18u * 18u * 4u);
    int opaque = 0;
    for (std::uint32_t row = 0; row < 18; ++row) {
        for (std::uint32_t col = 0; col < 18; ++col) {
            // Three horizontal lines in rows 4, 7 and 13 across columns 3 to 14, and two vertical
            // lines in columns 3 and 14 across rows 4 to 13.
            const bool line = ((row == 4 || row == 7 || row == 13) && col >= 3 && col <= 14) ||
                              ((col == 3 || col == 14) && row >= 4 && row <= 13);
            // Row-major: pixel (row, col) starts at byte (row * 18 + col) * 4.
            const std::uint8_t* px = &image.rgba[(row * 18 + col) * 4];
            const std::array<std::uint8_t, 4> got{px[0], px[1], px[2], px[3]};
            const std::array<std::uint8_t, 4> want =
                line ? std::array<std::uint8_t, 4>{128, 128, 128, 255} : std::array<std::uint8_t, 4>{0, 0, 0, 0};
            EXPECT_EQ(got, want) << "row " << row << " col " << col;
            opaque += line;
        }
    }
    // 3 × 12 + 2 × 10 = 56, less the 6 pixels where the verticals cross rows 4, 7 and 13 and were
    // counted twice: 50.
    EXPECT_EQ(opaque, 3 * 12 + 2 * 10 - 6);
}

TEST_F(TrayFixture, MenuItemsShowOrQuit) {
    // An unknown item id neither shows the window nor requests an exit.
    tray->pick("other");
    EXPECT_FALSE(app.fake_window("main")->visible);
    EXPECT_FALSE(app.exit_code);

    tray->pick("open");
    EXPECT_TRUE(app.fake_window("main")->visible);
    // Opening also leaves exactly one entry in the fake's emitted_all list.
    EXPECT_EQ(app.emitted_all.size(), 1u);

    app.fake_window("main")->visible = false;
    tray->pick("quit");
    // Quit requests exit code 0 while the window is hidden.
    EXPECT_EQ(app.exit_code, 0);
}

TEST_F(TrayFixture, OnlyALeftButtonReleaseShowsTheWindow) {
    // Only a Click with the left button in the Up state shows; a press, another button, a double
    // click or a hover event does not.
    const std::pair<TrayIconEvent, bool> cases[] = {
        {{TrayIconEventKind::Click, MouseButton::Left, ButtonState::Up}, true},
        {{TrayIconEventKind::Click, MouseButton::Left, ButtonState::Down}, false},
        {{TrayIconEventKind::Click, MouseButton::Right, ButtonState::Up}, false},
        {{TrayIconEventKind::Click, MouseButton::Middle, ButtonState::Up}, false},
        {{TrayIconEventKind::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
        {{TrayIconEventKind::Enter, MouseButton::Left, ButtonState::Up}, false},
        {{TrayIconEventKind::Move, MouseButton::Left, ButtonState::Up}, false},
        {{TrayIconEventKind::Leave, MouseButton::Left, ButtonState::Up}, false},
    };
    for (const auto& [event, shows] : cases) {
        auto& main = *app.fake_window("main");
        // Each case starts hidden with emitted_all cleared, so a show by an earlier row cannot
        // leak into it.
        main.visible = false;
        app.emitted_all.clear();
        tray->icon_event(event);
        EXPECT_EQ(main.visible, shows) << static_cast<int>(event.kind) << "/" << static_cast<int>(event.button);
        EXPECT_EQ(app.emitted_all.size(), shows ? 1u : 0u);
    }
}

TEST_F(TrayFixture, LanguageSwitchesTheTextsAndRefusesOtherTags) {
    // Rows run in order on one tray: a refused tag ("EN", "zh-CN", "") keeps the language of the
    // row before, since tags match exactly and case matters.
    const std::tuple<std::string, std::string, Menu, std::string> cases[] = {
        {"en", "", {{"open", "Open window"}, {"quit", "Quit"}}, "Open window"},
        {"EN", "unsupported interface language", {{"open", "Open window"}, {"quit", "Quit"}}, "Open window"},
        {"zh", "", {{"open", "打开窗口"}, {"quit", "退出"}}, "打开窗口"},
        {"zh-CN", "unsupported interface language", {{"open", "打开窗口"}, {"quit", "退出"}}, "打开窗口"},
        {"", "unsupported interface language", {{"open", "打开窗口"}, {"quit", "退出"}}, "打开窗口"},
    };
    for (const auto& [language, error, want_menu, want_tooltip] : cases) {
        auto status = set_interface_language(app, language);
        EXPECT_EQ(status.ok() ? std::string() : status.error(), error) << language;
        EXPECT_EQ(menu(), want_menu) << language;
        EXPECT_EQ(tray->tooltip, want_tooltip) << language;
    }
}

TEST_F(TrayFixture, AFailedStepKeepsTheStepsBeforeIt) {
    tray->failing = {"set_tooltip"};
    // The menu was changed before the tooltip step failed, and the change is not undone.
    EXPECT_EQ(set_interface_language(app, "en").error(), "set_tooltip failed");
    EXPECT_EQ(menu(), (Menu{{"open", "Open window"}, {"quit", "Quit"}}));
    EXPECT_EQ(tray->tooltip, "打开窗口");

    tray->failing = {"set_menu"};
    // The menu step fails first, so the English menu from before stays.
    EXPECT_EQ(set_interface_language(app, "zh").error(), "set_menu failed");
    EXPECT_EQ(menu(), (Menu{{"open", "Open window"}, {"quit", "Quit"}}));
    EXPECT_EQ(tray->calls.back(), "set_menu");  // the tooltip is not touched after the failure
}

TEST(TrayLanguage, AnIconWaitingForATrayHostKeepsTheLanguageSetMeanwhile) {
    FakeApp app;
    // With no tray host, the icon is created but not shown.
    app.trays_fake().host_present = false;
    ASSERT_TRUE(setup_tray(app).ok());
    FakeTrayIcon* tray = app.trays_fake().icon("main-tray");
    ASSERT_NE(tray, nullptr);
    EXPECT_FALSE(tray->shown_in_tray());
    // The language set while waiting shows on the menu and tooltip once a host appears.
    EXPECT_TRUE(set_interface_language(app, "en").ok());
    app.trays_fake().host_appears();
    EXPECT_TRUE(tray->shown_in_tray());
    EXPECT_EQ(tray->menu[0].text, "Open window");
    EXPECT_EQ(tray->menu[1].text, "Quit");
    EXPECT_EQ(tray->tooltip, "Open window");
}

TEST(TrayLanguage, WithoutATrayAnswersNull) {
    FakeApp app;
    // With no tray at all the tag is still checked: "en" is accepted and "fr" refused.
    EXPECT_TRUE(set_interface_language(app, "en").ok());
    EXPECT_FALSE(set_interface_language(app, "fr").ok());
}

TEST(TrayLanguage, TheCommandReadsItsLanguageArgument) {
    lib::CommandTable table;
    ASSERT_TRUE(register_app_shell_commands(table).ok());
    FakeApp app;
    // An empty braced Json is null; the call below sends an empty object instead.
    const std::pair<Json, std::string> cases[] = {
        {{}, "invalid args `language` for command `set_interface_language`: command set_interface_language missing "
             "required key language"},
        {{{"language", 1}},
         "invalid args `language` for command `set_interface_language`: invalid type: integer `1`, expected a string"},
        {{{"language", "de"}}, "unsupported interface language"},
        {{{"language", "en"}, {"extra", true}}, ""},
    };
    for (const auto& [args, error] : cases) {
        auto call = app.call("set_interface_language", args.is_null() ? Json::object() : args);
        EXPECT_TRUE(lib::dispatch(table, app, call.call));
        ASSERT_EQ(call.log->count(), 1u);
        // "" stands for a successful reply.
        EXPECT_EQ(call.log->last()->is_error() ? call.log->last()->error_text() : "", error);
    }
}

}  // namespace
}  // namespace cvn::app_shell
