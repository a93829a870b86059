/*
 * Sets up the tray icon and its two-item menu, and handles its events. setup_tray builds the tray
 * in Chinese with a drawn grey window outline. Its callbacks send menu picks and left clicks to
 * the main window or to exit. set_interface_language later swaps the menu texts and tooltip on
 * that same tray, found by TRAY_ID.
 */
#include "app_shell/tray.h"

#include <vector>

#include "lib/main_window.h"

namespace cvn::app_shell {
namespace {

// Chinese is the startup language; setup_tray uses these texts before any language is set.
constexpr TrayTexts CHINESE{"打开窗口", "退出"};
constexpr TrayTexts ENGLISH{"Open window", "Quit"};

std::vector<platform::MenuItemSpec> menu_items(const TrayTexts& texts) {
    return {
        platform::MenuItemSpec{OPEN_ITEM_ID, std::string(texts.open), true},
        platform::MenuItemSpec{QUIT_ITEM_ID, std::string(texts.quit), true},
    };
}

}  // namespace

std::optional<TrayTexts> tray_texts(std::string_view language) {
    if (language == "zh") return CHINESE;
    if (language == "en") return ENGLISH;
    return std::nullopt;
}

platform::RgbaImage tray_icon_image() {
    constexpr std::uint32_t n = TRAY_ICON_SIZE;
    // Starts fully transparent, so only painted pixels show.
    platform::RgbaImage image{n, n, std::vector<std::uint8_t>(n * n * 4, 0)};
    auto paint = [&](std::uint32_t row, std::uint32_t col) {
        std::uint8_t* px = &image.rgba[(row * n + col) * 4];
        px[0] = px[1] = px[2] = 128;
        px[3] = 255;
    };
    // Three rows and two columns, painted opaque mid-grey, draw a window outline with a title bar.
    for (std::uint32_t row : {4u, 7u, 13u})  // top edge, title-bar line, bottom edge
        for (std::uint32_t col = 3; col <= 14; ++col) paint(row, col);
    for (std::uint32_t row = 4; row <= 13; ++row) {
        paint(row, 3);
        paint(row, 14);
    }
    return image;
}

Status setup_tray(platform::App& app) {
    platform::TraySpec spec;
    spec.id = TRAY_ID;
    // The tooltip uses the same text as the open item, and set_interface_language keeps the two in
    // step.
    spec.tooltip = std::string(CHINESE.open);
    spec.menu = menu_items(CHINESE);
    spec.icon = tray_icon_image();
    spec.menu_on_left_click = false;  // a left click shows the window instead
    // The callbacks capture app by reference, so the app must outlive the tray.
    spec.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
    spec.on_icon = [&app](const platform::TrayIconEvent& event) { on_tray_icon_event(app, event); };
    auto created = app.trays().create(std::move(spec));
    if (!created) return fail(created.error());
    return {};
}

void on_tray_menu_event(platform::App& app, const std::string& item_id) {
    if (item_id == OPEN_ITEM_ID) lib::show_main_window(app);
    else if (item_id == QUIT_ITEM_ID) app.exit(0);
}

void on_tray_icon_event(platform::App& app, const platform::TrayIconEvent& event) {
    // Only the release of a left click counts, so one click opens the window once.
    if (event.kind == platform::TrayIconEventKind::Click && event.button == platform::MouseButton::Left &&
        event.state == platform::ButtonState::Up)
        lib::show_main_window(app);
}

Status set_interface_language(platform::App& app, const std::string& language) {
    const auto texts = tray_texts(language);
    // Any language other than "zh" or "en" is refused before the tray is touched.
    if (!texts) return fail("unsupported interface language");
    platform::TrayIcon* tray = app.trays().get(TRAY_ID);
    // With no tray yet, the language change succeeds and does nothing.
    if (!tray) return {};
    // If the menu update fails, that error is returned and the tooltip keeps its old text.
    if (auto menu = tray->set_menu(menu_items(*texts)); !menu) return menu;
    return tray->set_tooltip(std::string(texts->open));
}

}  // namespace cvn::app_shell
