// Tray icons with a menu. Main thread only.
//
// A desktop may have no tray host (no XEmbed tray, no StatusNotifierItem
// host), or get one after the application started: an icon is still created,
// keeps its menu and tooltip, and appears in the tray as soon as a host does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace cvn::platform {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // rows from the top, 4 bytes a pixel
};

struct MenuItemSpec {
    std::string id;
    std::string text;
    bool enabled = true;
};

enum class MouseButton { Left, Right, Middle };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class ButtonState { Down, Up };

struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<MenuItemSpec> menu;
    RgbaImage icon;
    bool menu_on_left_click = true;
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual std::string id() const = 0;
    // Replaces the whole menu; the handlers stay.
    virtual Status set_menu(const std::vector<MenuItemSpec>& items) = 0;
    virtual Status set_tooltip(const std::string& text) = 0;
    // Whether a tray host shows the icon (false until one has appeared).
    virtual bool shown_in_tray() const = 0;
};

class TrayHost {
public:
    virtual ~TrayHost() = default;
    virtual Result<TrayIcon*> create(TraySpec spec) = 0;
    virtual TrayIcon* get(const std::string& id) = 0;  // null when none
};

}  // namespace cvn::platform
