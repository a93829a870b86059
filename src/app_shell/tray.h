// The tray icon "main-tray" with its menu "open" / "quit", the icon image
// drawn in code, and the interface language of the tray's texts (the only
// back-end texts that follow it). Owns the tray icon; touches the window
// "main" only through show_main_window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/tray.h"

namespace cvn::app_shell {

inline constexpr const char* TRAY_ID = "main-tray";
inline constexpr const char* OPEN_ITEM_ID = "open";
inline constexpr const char* QUIT_ITEM_ID = "quit";
inline constexpr std::uint32_t TRAY_ICON_SIZE = 18;

struct TrayTexts {
    std::string_view open;  // the "open" item and the tooltip
    std::string_view quit;
};

// The texts of "zh" or "en"; empty for any other language tag.
std::optional<TrayTexts> tray_texts(std::string_view language);

// 18 x 18 RGBA: a grey window outline on transparent pixels.
platform::RgbaImage tray_icon_image();

// Builds the tray in Chinese; the framework's error when it cannot.
Status setup_tray(platform::App& app);
void on_tray_menu_event(platform::App& app, const std::string& item_id);
void on_tray_icon_event(platform::App& app, const platform::TrayIconEvent& event);

// Body of the command `set_interface_language`.
Status set_interface_language(platform::App& app, const std::string& language);

}  // namespace cvn::app_shell
