// The native window calls (platform/qt/native_window.h) on X11, through the
// xcb connection Qt opened. Owns nothing but the short-lived replies.
#include "platform/qt/native_window.h"

#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include "platform/linux/x11_screen_capture.h"

namespace cvn::platform::qt::native {
namespace {

xcb_connection_t* connection() {
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
        return x11->connection();
    return nullptr;
}

// The native window the widget has now: QWidget::winId() keeps the first
// one, which Qt may since have replaced (an always-on-top change on X11).
xcb_window_t window_id(QWidget* window) {
    if (!window) return 0;
    if (QWindow* handle = window->windowHandle()) return static_cast<xcb_window_t>(handle->winId());
    return static_cast<xcb_window_t>(window->winId());
}

bool is_mapped(xcb_connection_t* c, xcb_window_t id) {
    xcb_get_window_attributes_reply_t* reply =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr);
    if (!reply) return false;
    const bool mapped = reply->map_state != XCB_MAP_STATE_UNMAPPED;
    std::free(reply);
    return mapped;
}

xcb_window_t root_of(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    return setup ? xcb_setup_roots_iterator(setup).data->root : 0;
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::char_traits<char>::length(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

std::optional<QPoint> query_pointer(xcb_connection_t* c, std::uint16_t* mask) {
    const xcb_window_t root = c ? root_of(c) : 0;
    if (!root) return std::nullopt;
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    if (!reply) return std::nullopt;
    const QPoint point(reply->root_x, reply->root_y);
    if (mask) *mask = reply->mask;
    std::free(reply);
    return point;
}

}  // namespace

bool available() { return connection() != nullptr; }

Status set_input_passthrough(QWidget* window, bool ignore) {
    xcb_connection_t* c = connection();
    const xcb_window_t id = window_id(window);
    if (!c || id == 0) return fail("the window has no X11 window");
    xcb_void_cookie_t cookie;
    if (ignore) {
        cookie = xcb_shape_rectangles_checked(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, id,
                                              0, 0, 0, nullptr);
    } else {
        // No input shape at all: the input region follows the window's size.
        cookie = xcb_shape_mask_checked(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, id, 0, 0, XCB_NONE);
    }
    if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
        const int code = error->error_code;
        std::free(error);
        return fail("unable to change the window's input shape (X error " + std::to_string(code) + ")");
    }
    return {};
}

namespace {

// Adds one or two EWMH states (the second may be null): in the state list
// while the window is not viewable, and through the window manager as well.
// A window whose map was asked for but not yet done needs both: the manager
// may read the list before it changes and then write its own, and it takes
// the message only for a window it manages already, which that one soon is.
Status add_net_wm_states(QWidget* window, const char* first, const char* second) {
    xcb_connection_t* c = connection();
    const xcb_window_t id = window_id(window);
    if (!c || id == 0) return fail("the window has no X11 window");
    const xcb_atom_t state = intern(c, "_NET_WM_STATE");
    const xcb_atom_t first_atom = intern(c, first);
    const xcb_atom_t second_atom = second ? intern(c, second) : XCB_ATOM_NONE;
    if (state == XCB_ATOM_NONE || first_atom == XCB_ATOM_NONE) return fail("the X server has no window states");

    if (!is_mapped(c, id)) {
        // The state list, keeping whatever is already there.
        std::vector<xcb_atom_t> atoms;
        auto cookie = xcb_get_property(c, 0, id, state, XCB_ATOM_ATOM, 0, 1024);
        if (xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr)) {
            if (reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
                const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
                atoms.assign(values, values + xcb_get_property_value_length(reply) / 4);
            }
            std::free(reply);
        }
        bool changed = false;
        for (xcb_atom_t wanted : {first_atom, second_atom}) {
            if (wanted == XCB_ATOM_NONE) continue;
            bool present = false;
            for (xcb_atom_t a : atoms) present = present || a == wanted;
            if (!present) {
                atoms.push_back(wanted);
                changed = true;
            }
        }
        if (changed)
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32,
                                static_cast<std::uint32_t>(atoms.size()), atoms.data());
    }

    // A managed window's state belongs to the window manager (EWMH: a
    // _NET_WM_STATE message to the root, 1 = add); it ignores the message
    // for a window it does not manage.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = id;
    event.type = state;
    event.data.data32[0] = 1;
    event.data.data32[1] = first_atom;
    event.data.data32[2] = second_atom;
    event.data.data32[3] = 1;  // from an application
    xcb_send_event(c, 0, root_of(c), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
    return {};
}

}  // namespace

Status add_skip_taskbar_state(QWidget* window) {
    return add_net_wm_states(window, "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER");
}

Status add_fullscreen_state(QWidget* window) { return add_net_wm_states(window, "_NET_WM_STATE_FULLSCREEN", nullptr); }

Status set_fullscreen_monitor(QWidget* window, const QRect& monitor) {
    xcb_connection_t* c = connection();
    const xcb_window_t id = window_id(window);
    const xcb_window_t root = c ? root_of(c) : 0;
    if (!root || id == 0) return fail("the window has no X11 window");
    // The hint counts monitors as Xinerama does, which is RandR's monitor
    // list in its order.
    xcb_randr_get_monitors_reply_t* reply =
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr);
    if (!reply) return fail("the X server lists no monitors");
    int index = -1, i = 0;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it), ++i) {
        const xcb_randr_monitor_info_t* m = it.data;
        if (QRect(m->x, m->y, m->width, m->height) == monitor) {
            index = i;
            break;
        }
    }
    std::free(reply);
    if (index < 0) return fail("no monitor has the window's rectangle");
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = id;
    event.type = intern(c, "_NET_WM_FULLSCREEN_MONITORS");
    const std::uint32_t data[5] = {std::uint32_t(index), std::uint32_t(index), std::uint32_t(index),
                                   std::uint32_t(index), 1};
    std::memcpy(event.data.data32, data, sizeof data);
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
    return {};
}

void sync() {
    if (xcb_connection_t* c = connection()) std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

Result<std::unique_ptr<ScreenCapture>> open_screen_capture() {
    if (!available()) return fail("screen capture needs an X11 session");
    // A connection of its own to the server Qt talks to (the same DISPLAY
    // Qt read): the capture's round trips never queue behind the event
    // loop's requests, and a blocking thread may use it freely.
    auto session = x11::open_screen_capture("");
    if (!session) return fail(session.error());
    return std::unique_ptr<ScreenCapture>(std::move(session).value());
}

bool in_window_manager_frame(QWidget* window) {
    xcb_connection_t* c = connection();
    const xcb_window_t id = window_id(window);
    if (!c || id == 0) return false;
    xcb_query_tree_reply_t* reply = xcb_query_tree_reply(c, xcb_query_tree(c, id), nullptr);
    if (!reply) return false;
    const bool framed = reply->parent != reply->root;
    std::free(reply);
    return framed;
}

// X11 has no way to keep a window out of screen captures.
Status set_content_protected(QWidget*, bool) { return {}; }

std::optional<QPoint> pointer_position() { return query_pointer(connection(), nullptr); }

bool tray_selection_owned() {
    xcb_connection_t* c = connection();
    if (!c) return false;
    // The screen of DISPLAY (":0.1" is screen 1), as the system tray protocol names its selection.
    int screen = 0;
    if (const char* display = std::getenv("DISPLAY")) {
        const char* colon = std::strrchr(display, ':');
        const char* dot = colon ? std::strchr(colon, '.') : nullptr;
        if (dot) screen = std::atoi(dot + 1);
    }
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const xcb_atom_t selection = intern(c, name.c_str());
    if (selection == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    if (!reply) return false;
    const bool owned = reply->owner != XCB_WINDOW_NONE;
    std::free(reply);
    return owned;
}

std::optional<QPoint> client_origin(QWidget* window) {
    xcb_connection_t* c = connection();
    const xcb_window_t id = window_id(window);
    const xcb_window_t root = c ? root_of(c) : 0;
    if (!root || id == 0) return std::nullopt;
    xcb_translate_coordinates_reply_t* reply =
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, root, 0, 0), nullptr);
    if (!reply) return std::nullopt;
    const QPoint point(reply->dst_x, reply->dst_y);
    std::free(reply);
    return point;
}

namespace {

// A colour as a pixel of the screen's own visual (24 or 30 bits of true colour);
// the screen's black or white where the visual has no such colours.
std::uint32_t pixel_of(const xcb_screen_t& screen, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (auto depth = xcb_screen_allowed_depths_iterator(&screen); depth.rem; xcb_depth_next(&depth)) {
        for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem; xcb_visualtype_next(&visual)) {
            const xcb_visualtype_t& v = *visual.data;
            if (v.visual_id != screen.root_visual) continue;
            if (v._class != XCB_VISUAL_CLASS_TRUE_COLOR) break;
            auto place = [](std::uint32_t mask, std::uint8_t value) -> std::uint32_t {
                if (mask == 0) return 0;
                const int shift = __builtin_ctz(mask);
                const std::uint32_t top = mask >> shift;
                return ((std::uint32_t(value) * top + 127) / 255) << shift;
            };
            return place(v.red_mask, r) | place(v.green_mask, g) | place(v.blue_mask, b);
        }
    }
    return (int(r) + g + b) / 3 < 128 ? screen.black_pixel : screen.white_pixel;
}

// Four corner arcs and two bars: a rounded rectangle of `w` × `h` at the origin.
void fill_rounded(xcb_connection_t* c, xcb_drawable_t target, xcb_gcontext_t gc, int w, int h, int radius) {
    const int r = std::min({radius, w / 2, h / 2});
    const auto d = std::uint16_t(2 * r);
    const xcb_rectangle_t bars[] = {
        {std::int16_t(r), 0, std::uint16_t(w - 2 * r), std::uint16_t(h)},
        {0, std::int16_t(r), std::uint16_t(w), std::uint16_t(h - 2 * r)},
    };
    const xcb_arc_t corners[] = {
        {0, 0, d, d, 0, 360 * 64},
        {std::int16_t(w - d), 0, d, d, 0, 360 * 64},
        {0, std::int16_t(h - d), d, d, 0, 360 * 64},
        {std::int16_t(w - d), std::int16_t(h - d), d, d, 0, 360 * 64},
    };
    xcb_poly_fill_rectangle(c, target, gc, 2, bars);
    if (r > 0) xcb_poly_fill_arc(c, target, gc, 4, corners);
}

class X11BusySign final : public InstantBusySign {
public:
    X11BusySign(xcb_connection_t* c, xcb_window_t window) : c_(c), window_(window) {}
    ~X11BusySign() override {
        xcb_destroy_window(c_, window_);
        xcb_flush(c_);
    }
    X11BusySign(const X11BusySign&) = delete;
    X11BusySign& operator=(const X11BusySign&) = delete;

private:
    xcb_connection_t* c_;
    xcb_window_t window_;
};

}  // namespace

std::unique_ptr<InstantBusySign> show_instant_busy_sign(const QRect& pill, const BusySignLook& look) {
    xcb_connection_t* c = connection();
    const xcb_setup_t* setup = c ? xcb_get_setup(c) : nullptr;
    if (!setup || pill.width() <= 0 || pill.height() <= 0) return nullptr;
    const xcb_screen_t& screen = *xcb_setup_roots_iterator(setup).data;
    const int w = pill.width(), h = pill.height();

    // Override-redirect: no window manager round trip before it is on the screen.
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {pixel_of(screen, 12, 15, 24), 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen.root, std::int16_t(pill.x()), std::int16_t(pill.y()),
                      std::uint16_t(w), std::uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen.root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    auto sign = std::make_unique<X11BusySign>(c, window);

    // The pill's outline, and no input: a press there reaches the window below.
    const xcb_pixmap_t mask = xcb_generate_id(c);
    xcb_create_pixmap(c, 1, mask, window, std::uint16_t(w), std::uint16_t(h));
    const xcb_gcontext_t mask_gc = xcb_generate_id(c);
    const std::uint32_t clear[] = {0};
    xcb_create_gc(c, mask_gc, mask, XCB_GC_FOREGROUND, clear);
    const xcb_rectangle_t whole{0, 0, std::uint16_t(w), std::uint16_t(h)};
    xcb_poly_fill_rectangle(c, mask, mask_gc, 1, &whole);
    const std::uint32_t set[] = {1};
    xcb_change_gc(c, mask_gc, XCB_GC_FOREGROUND, set);
    fill_rounded(c, mask, mask_gc, w, h, look.radius);
    xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, window, 0, 0, mask);
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0, 0, nullptr);
    xcb_free_gc(c, mask_gc);
    xcb_free_pixmap(c, mask);

    // Mapped at once (nobody redirects it), so the dots drawn next land on it.
    xcb_map_window(c, window);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const std::uint32_t light[] = {pixel_of(screen, 237, 240, 244)};
    xcb_create_gc(c, gc, window, XCB_GC_FOREGROUND, light);
    const auto d = std::uint16_t(look.dot);
    std::vector<xcb_arc_t> dots;
    for (int i = -1; i <= 1; ++i)
        dots.push_back({std::int16_t(w / 2 + i * look.dot_spacing - look.dot / 2), std::int16_t(h / 2 - look.dot / 2), d,
                        d, 0, 360 * 64});
    xcb_poly_fill_arc(c, window, gc, std::uint32_t(dots.size()), dots.data());
    xcb_free_gc(c, gc);
    xcb_flush(c);
    return sign;
}

// The xcb connection is thread-safe; the lock only keeps it from going away
// (with the QApplication) under a reader.
struct PointerButtons::State {
    std::shared_mutex mutex;
    xcb_connection_t* connection = nullptr;
};

PointerButtons::PointerButtons() : state_(std::make_unique<State>()) { state_->connection = connection(); }

PointerButtons::~PointerButtons() { close(); }

bool PointerButtons::primary_down() {
    std::shared_lock<std::shared_mutex> lock(state_->mutex);
    std::uint16_t mask = 0;
    return state_->connection && query_pointer(state_->connection, &mask) && (mask & XCB_BUTTON_MASK_1) != 0;
}

void PointerButtons::close() {
    std::unique_lock<std::shared_mutex> lock(state_->mutex);
    state_->connection = nullptr;
}

}  // namespace cvn::platform::qt::native
