#include "platform/linux/x11_key_grabs.h"

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include "platform/qt/native_shortcuts.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace cvn::platform::x11 {
namespace {

// Key codes of the evdev set (Linux input code + 8), the set X servers on
// Linux use and the one the page's key codes are defined against.
struct KeyEntry {
    std::string_view name;
    std::uint8_t keycode;
};
constexpr KeyEntry KEYS[] = {
    {"Escape", 9},     {"Digit1", 10},        {"Digit2", 11},       {"Digit3", 12},    {"Digit4", 13},
    {"Digit5", 14},    {"Digit6", 15},        {"Digit7", 16},       {"Digit8", 17},    {"Digit9", 18},
    {"Digit0", 19},    {"Minus", 20},         {"Equal", 21},        {"Backspace", 22}, {"Tab", 23},
    {"Q", 24},         {"W", 25},             {"E", 26},            {"R", 27},         {"T", 28},
    {"Y", 29},         {"U", 30},             {"I", 31},            {"O", 32},         {"P", 33},
    {"BracketLeft", 34}, {"BracketRight", 35}, {"Enter", 36},       {"A", 38},         {"S", 39},
    {"D", 40},         {"F", 41},             {"G", 42},            {"H", 43},         {"J", 44},
    {"K", 45},         {"L", 46},             {"Semicolon", 47},    {"Quote", 48},     {"Backquote", 49},
    {"Backslash", 51}, {"Z", 52},             {"X", 53},            {"C", 54},         {"V", 55},
    {"B", 56},         {"N", 57},             {"M", 58},            {"Comma", 59},     {"Period", 60},
    {"Slash", 61},     {"Space", 65},         {"F1", 67},           {"F2", 68},        {"F3", 69},
    {"F4", 70},        {"F5", 71},            {"F6", 72},           {"F7", 73},        {"F8", 74},
    {"F9", 75},        {"F10", 76},           {"F11", 95},          {"F12", 96},       {"Home", 110},
    {"Up", 111},       {"PageUp", 112},       {"Left", 113},        {"Right", 114},    {"End", 115},
    {"Down", 116},     {"PageDown", 117},     {"Delete", 119},      {"F13", 191},      {"F14", 192},
    {"F15", 193},      {"F16", 194},          {"F17", 195},         {"F18", 196},      {"F19", 197},
    {"F20", 198},      {"F21", 199},          {"F22", 200},         {"F23", 201},      {"F24", 202},
};

constexpr std::uint32_t NUM_LOCK_KEYSYM = 0xff7f;
constexpr std::uint32_t ALT_LKEYSYM = 0xffe9;
constexpr std::uint32_t ALT_RKEYSYM = 0xffea;
constexpr std::uint8_t XKB_NEW_KEYBOARD_NOTIFY = 0;
constexpr std::uint8_t XKB_MAP_NOTIFY = 1;
constexpr std::uint16_t MODIFIER_BITS = 0xff;  // Shift, Lock, Control, Mod1..Mod5

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

}  // namespace

std::optional<std::uint8_t> keycode_of(std::string_view key) {
    for (const auto& entry : KEYS)
        if (entry.name == key) return entry.keycode;
    return std::nullopt;
}

KeyGrabs::KeyGrabs(xcb_connection_t* connection) : connection_(connection) {
    if (!connection_) return;
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (screens.rem > 0) root_ = screens.data->root;
    static const char XKB[] = "XKEYBOARD";
    Reply<xcb_query_extension_reply_t> xkb(xcb_query_extension_reply(
        connection_, xcb_query_extension(connection_, sizeof XKB - 1, XKB), nullptr));
    if (xkb && xkb->present) xkb_first_event_ = xkb->first_event;
    load_modifier_masks();
}

KeyGrabs::~KeyGrabs() {
    if (!connection_) return;
    for (const auto& [id, grab] : grabs_)
        if (grab.active) ungrab_on_server(grab.combination);
    xcb_flush(connection_);
}

void KeyGrabs::load_modifier_masks() {
    alt_mask_ = XCB_MOD_MASK_1;
    num_lock_mask_ = 0;
    if (!connection_) return;
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const std::uint8_t first = setup->min_keycode;
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto kb_cookie = xcb_get_keyboard_mapping(connection_, first, count);
    auto mod_cookie = xcb_get_modifier_mapping(connection_);
    Reply<xcb_get_keyboard_mapping_reply_t> kb(xcb_get_keyboard_mapping_reply(connection_, kb_cookie, nullptr));
    Reply<xcb_get_modifier_mapping_reply_t> mods(xcb_get_modifier_mapping_reply(connection_, mod_cookie, nullptr));
    if (!kb || !mods) return;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(kb.get());
    const int per_code = kb->keysyms_per_keycode;
    const int sym_count = xcb_get_keyboard_mapping_keysyms_length(kb.get());
    const auto has_keysym = [&](xcb_keycode_t code, std::uint32_t keysym) {
        if (code < first) return false;
        const int base = (code - first) * per_code;
        for (int i = 0; i < per_code && base + i < sym_count; ++i)
            if (syms[base + i] == keysym) return true;
        return false;
    };
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
    const int per_mod = mods->keycodes_per_modifier;
    bool alt_found = false;
    // Modifiers 0..2 are Shift, Lock and Control; Mod1..Mod5 follow.
    for (int mod = 3; mod < 8; ++mod) {
        for (int k = 0; k < per_mod; ++k) {
            const xcb_keycode_t code = codes[mod * per_mod + k];
            if (!code) continue;
            if (has_keysym(code, NUM_LOCK_KEYSYM)) num_lock_mask_ = static_cast<std::uint16_t>(1u << mod);
            if (!alt_found && (has_keysym(code, ALT_LKEYSYM) || has_keysym(code, ALT_RKEYSYM))) {
                alt_mask_ = static_cast<std::uint16_t>(1u << mod);
                alt_found = true;
            }
        }
    }
}

std::uint16_t KeyGrabs::base_mask(const KeyCombination& c) const {
    std::uint16_t mask = 0;
    if (c.control) mask |= XCB_MOD_MASK_CONTROL;
    if (c.shift) mask |= XCB_MOD_MASK_SHIFT;
    if (c.alt) mask |= alt_mask_;
    return mask;
}

std::vector<std::uint16_t> KeyGrabs::variants(const KeyCombination& c) const {
    const std::uint16_t base = base_mask(c);
    std::vector<std::uint16_t> out{base, static_cast<std::uint16_t>(base | XCB_MOD_MASK_LOCK)};
    if (num_lock_mask_ && !(base & num_lock_mask_)) {
        out.push_back(static_cast<std::uint16_t>(base | num_lock_mask_));
        out.push_back(static_cast<std::uint16_t>(base | num_lock_mask_ | XCB_MOD_MASK_LOCK));
    }
    return out;
}

Status KeyGrabs::grab_on_server(const KeyCombination& c) {
    if (!connection_ || !root_) return fail("no X display to grab keys on");
    const auto masks = variants(c);
    std::vector<xcb_void_cookie_t> cookies;
    for (auto mask : masks)
        cookies.push_back(xcb_grab_key_checked(connection_, 0, root_, mask, c.keycode, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
    int refused = 0;
    std::vector<bool> ok(masks.size(), true);
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        if (xcb_generic_error_t* error = xcb_request_check(connection_, cookies[i])) {
            refused = refused ? refused : error->error_code;
            ok[i] = false;
            std::free(error);
        }
    }
    if (!refused) return {};
    for (std::size_t i = 0; i < masks.size(); ++i)
        if (ok[i]) xcb_ungrab_key(connection_, c.keycode, root_, masks[i]);
    xcb_flush(connection_);
    if (refused == XCB_ACCESS) return fail("the key combination is taken by another application");
    return fail("the X server refused the key grab (error " + std::to_string(refused) + ")");
}

void KeyGrabs::ungrab_on_server(const KeyCombination& c) {
    for (auto mask : variants(c)) xcb_ungrab_key(connection_, c.keycode, root_, mask);
}

Result<int> KeyGrabs::grab(const KeyCombination& combination) {
    if (auto s = grab_on_server(combination); !s) return fail(s.error());
    const int id = next_id_++;
    grabs_[id] = Grab{combination, true};
    return id;
}

void KeyGrabs::ungrab(int id) {
    const auto it = grabs_.find(id);
    if (it == grabs_.end()) return;
    if (it->second.active && connection_) {
        ungrab_on_server(it->second.combination);
        xcb_flush(connection_);
    }
    for (auto d = down_.begin(); d != down_.end();) {
        if (d->second != id) {
            ++d;
            continue;
        }
        held_release_.erase(d->first);
        d = down_.erase(d);
    }
    grabs_.erase(it);
}

void KeyGrabs::regrab_all() {
    if (!connection_) return;
    const std::uint16_t alt_before = alt_mask_;
    const std::uint16_t num_lock_before = num_lock_mask_;
    std::map<int, std::vector<std::uint16_t>> held;
    for (const auto& [id, grab] : grabs_)
        if (grab.active) held[id] = variants(grab.combination);
    load_modifier_masks();
    // The grabs name physical keys, so only moved lock or Alt masks change
    // them. A keyboard notify comes with every switch between input devices
    // (a second keyboard, XTEST): renewing then would open a gap in which a
    // press slips past the grab to the focused window.
    if (alt_mask_ == alt_before && num_lock_mask_ == num_lock_before) {
        for (auto& [id, grab] : grabs_)
            if (!grab.active) grab.active = static_cast<bool>(grab_on_server(grab.combination));
        xcb_flush(connection_);
        return;
    }
    // The new variants first, then the old ones that are no longer wanted, so
    // the variants both share stay grabbed throughout.
    for (auto& [id, grab] : grabs_) {
        grab.active = static_cast<bool>(grab_on_server(grab.combination));
        const auto old = held.find(id);
        if (old == held.end()) continue;
        const auto now = variants(grab.combination);
        for (const std::uint16_t mask : old->second)
            if (!grab.active || std::find(now.begin(), now.end(), mask) == now.end())
                xcb_ungrab_key(connection_, grab.combination.keycode, root_, mask);
    }
    xcb_flush(connection_);
}

bool KeyGrabs::key_is_down(std::uint8_t keycode) {
    Reply<xcb_query_keymap_reply_t> keymap(
        xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr));
    if (!keymap) return false;
    return (keymap->keys[keycode / 8] >> (keycode % 8)) & 1;
}

std::vector<GrabbedKeyEvent> KeyGrabs::handle_event(const void* xcb_event) {
    const auto* event = static_cast<const xcb_generic_event_t*>(xcb_event);
    if (!event || !connection_) return {};
    const std::uint8_t type = event->response_type & 0x7f;

    if (type == XCB_MAPPING_NOTIFY) {
        const auto* e = reinterpret_cast<const xcb_mapping_notify_event_t*>(event);
        if (e->request != XCB_MAPPING_POINTER && !grabs_.empty()) regrab_all();
        return {};
    }
    if (xkb_first_event_ && type == xkb_first_event_) {
        // Byte 1 of every XKB event is its kind.
        const std::uint8_t kind = reinterpret_cast<const std::uint8_t*>(event)[1];
        if ((kind == XKB_NEW_KEYBOARD_NOTIFY || kind == XKB_MAP_NOTIFY) && !grabs_.empty()) regrab_all();
        return {};
    }
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return {};
    const auto* e = reinterpret_cast<const xcb_key_press_event_t*>(event);
    if (e->event != root_) return {};  // a key for one of the application's own windows
    const std::uint8_t keycode = e->detail;
    const auto d = down_.find(keycode);

    // The server reads its clock once per half of an auto-repeat pair, so a
    // busy server stamps the press a little later than the release; no finger
    // presses a key again within that time. A typing program does, 20 ms after
    // its release, so the allowance stays well below that.
    constexpr std::uint32_t REPEAT_PAIR_SPREAD_MS = 8;
    const auto release = [&](std::uint32_t time) {
        const int id = d->second;
        down_.erase(d);
        last_release_[keycode] = time;
        return GrabbedKeyEvent{id, false, time};
    };

    if (type == XCB_KEY_RELEASE) {
        held_release_.erase(keycode);
        if (d == down_.end()) return {};
        if (key_is_down(keycode)) {
            // Without detectable auto-repeat a held key sends release/press
            // pairs; but the key may also have gone up and been pressed again
            // since this release was sent. Its next press decides.
            held_release_[keycode] = e->time;
            return {};
        }
        return {release(e->time)};
    }

    std::vector<GrabbedKeyEvent> out;
    if (d != down_.end()) {
        const auto held = held_release_.find(keycode);
        // A detectable repeat, or the press of an auto-repeat pair.
        if (held == held_release_.end()) return {};
        const std::uint32_t released_at = held->second;
        held_release_.erase(held);
        if (std::uint32_t(e->time - released_at) <= REPEAT_PAIR_SPREAD_MS) return {};
        // The held-back release was real: the key was pressed anew since.
        out.push_back(release(released_at));
    } else if (const auto r = last_release_.find(keycode);
               r != last_release_.end() && std::uint32_t(e->time - r->second) <= REPEAT_PAIR_SPREAD_MS) {
        // The press that pairs with a release seen as real (the key went up
        // between that release and our look at the keyboard).
        return {};
    }
    const std::uint16_t state = e->state & MODIFIER_BITS & ~(XCB_MOD_MASK_LOCK | num_lock_mask_);
    for (const auto& [id, grab] : grabs_) {
        if (!grab.active || grab.combination.keycode != keycode || base_mask(grab.combination) != state) continue;
        down_[keycode] = id;
        out.push_back(GrabbedKeyEvent{id, true, e->time});
        break;
    }
    return out;
}

}  // namespace cvn::platform::x11

// ---- the neutral interface (platform/qt/native_shortcuts.h) on Qt's X connection ----

namespace cvn::platform::qt::native {

struct ShortcutGrabs::State final : QAbstractNativeEventFilter {
    std::function<void(int, bool)> on_key;
    std::unique_ptr<x11::KeyGrabs> grabs;
    bool filtering = false;

    ~State() override {
        if (filtering && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
    }

    x11::KeyGrabs* ready() {
        if (grabs) return grabs.get();
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (!x11 || !x11->connection()) return nullptr;
        grabs = std::make_unique<x11::KeyGrabs>(x11->connection());
        QCoreApplication::instance()->installNativeEventFilter(this);
        filtering = true;
        return grabs.get();
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (!grabs || type != "xcb_generic_event_t") return false;
        for (const auto& event : grabs->handle_event(message)) on_key(event.id, event.pressed);
        // Never consumed: Qt goes on to take the key event's time as the
        // latest user action, so a window the page shows or focuses in answer
        // carries it and the window manager grants it the focus.
        return false;
    }
};

ShortcutGrabs::ShortcutGrabs(std::function<void(int, bool)> on_key) : state_(std::make_unique<State>()) {
    state_->on_key = std::move(on_key);
}

ShortcutGrabs::~ShortcutGrabs() = default;

Result<int> ShortcutGrabs::grab(const ShortcutKeys& keys) {
    const auto keycode = x11::keycode_of(keys.key);
    if (!keycode) return fail("no physical key is named \"" + keys.key + "\"");
    x11::KeyGrabs* grabs = state_->ready();
    if (!grabs) return fail("global shortcuts need an X11 display");
    return grabs->grab({*keycode, keys.control, keys.alt, keys.shift});
}

void ShortcutGrabs::ungrab(int id) {
    if (state_->grabs) state_->grabs->ungrab(id);
}

}  // namespace cvn::platform::qt::native
