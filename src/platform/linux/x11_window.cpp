#include "platform/linux/x11_window.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

namespace cvn::platform::x11 {
namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::char_traits<char>::length(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

}  // namespace

Status set_input_passthrough(xcb_connection_t* connection, std::uint32_t window, bool ignore) {
    if (!connection || window == 0) return fail("the window has no X11 window");
    xcb_void_cookie_t cookie;
    if (ignore) {
        cookie = xcb_shape_rectangles_checked(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                                              XCB_CLIP_ORDERING_UNSORTED, window, 0, 0, 0, nullptr);
    } else {
        // No input shape at all: the input region follows the window's size.
        cookie = xcb_shape_mask_checked(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, window, 0, 0, XCB_NONE);
    }
    if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
        const int code = error->error_code;
        std::free(error);
        return fail("unable to change the window's input shape (X error " + std::to_string(code) + ")");
    }
    return {};
}

Status add_skip_taskbar_state(xcb_connection_t* connection, std::uint32_t window) {
    if (!connection || window == 0) return fail("the window has no X11 window");
    const xcb_atom_t state = intern(connection, "_NET_WM_STATE");
    const xcb_atom_t skip_taskbar = intern(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    const xcb_atom_t skip_pager = intern(connection, "_NET_WM_STATE_SKIP_PAGER");
    if (state == XCB_ATOM_NONE || skip_taskbar == XCB_ATOM_NONE) return fail("the X server has no window states");

    std::vector<xcb_atom_t> atoms;
    auto cookie = xcb_get_property(connection, 0, window, state, XCB_ATOM_ATOM, 0, 1024);
    if (xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr)) {
        if (reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
            const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            atoms.assign(values, values + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
    }
    bool changed = false;
    for (xcb_atom_t wanted : {skip_taskbar, skip_pager}) {
        if (wanted == XCB_ATOM_NONE) continue;
        bool present = false;
        for (xcb_atom_t a : atoms) present = present || a == wanted;
        if (!present) {
            atoms.push_back(wanted);
            changed = true;
        }
    }
    if (changed)
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, state, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(atoms.size()), atoms.data());
    xcb_flush(connection);
    return {};
}

}  // namespace cvn::platform::x11

namespace cvn::platform::x11 {

bool primary_button_down(xcb_connection_t* connection) {
    if (!connection) return false;
    const xcb_setup_t* setup = xcb_get_setup(connection);
    if (!setup) return false;
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr);
    if (!reply) return false;
    const bool down = (reply->mask & XCB_BUTTON_MASK_1) != 0;
    std::free(reply);
    return down;
}

std::optional<RootPoint> pointer_position(xcb_connection_t* connection) {
    if (!connection) return std::nullopt;
    const xcb_setup_t* setup = xcb_get_setup(connection);
    if (!setup) return std::nullopt;
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr);
    if (!reply) return std::nullopt;
    const RootPoint point{reply->root_x, reply->root_y};
    std::free(reply);
    return point;
}

std::optional<RootPoint> client_origin(xcb_connection_t* connection, std::uint32_t window) {
    if (!connection || window == 0) return std::nullopt;
    const xcb_setup_t* setup = xcb_get_setup(connection);
    if (!setup) return std::nullopt;
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    xcb_translate_coordinates_reply_t* reply = xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr);
    if (!reply) return std::nullopt;
    const RootPoint point{reply->dst_x, reply->dst_y};
    std::free(reply);
    return point;
}

}  // namespace cvn::platform::x11
