/*
 * Opens a connection to an X server and serves screen captures of one of its screens: it lists the
 * displays, reads a display (or part of one) as RGBA bytes or as opaque 0xffRRGGBB words, and
 * tells whether a compositing manager runs. open_screen_capture connects and builds a Session,
 * which owns the connection from then on and disconnects it when destroyed; Session::init must
 * succeed before any other call. displays() asks RandR 1.5 monitors first, then RandR 1.2 CRTCs,
 * and finally falls back to the whole root window. Each capture turns a display into a rectangle
 * of the root window and derives the pixel layout from the root visual. It then tries a MIT-SHM
 * segment and falls back to GetImage in strips, and last_pixel_path reports which of the two
 * produced the last image.
 */
#include "platform/linux/x11_screen_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace cvn::platform::x11 {
namespace {

// xcb hands out replies and errors as malloc'd blocks that the caller frees, so Reply<T> releases
// a reply when it leaves scope, on every return path.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// A missing error (null) is written as code 0, so callers can pass whatever the reply call left in
// its error slot.
std::string x_error_text(const char* what, const xcb_generic_error_t* error) {
    return std::string(what) + " (X error " + std::to_string(error ? int(error->error_code) : 0) + ")";
}

// How a 32-bit pixel of the root visual holds its colours.
// Where RandR names no primary output (Xvfb, many single-monitor set-ups),
// the sole display, or else the one at the root window's origin, is the
// primary one, as the toolkits take it.
void choose_primary(std::vector<CaptureDisplay>& displays) {
    // A display already known to be primary wins, and nothing is changed; a primary field that
    // holds an error counts as not primary.
    for (const CaptureDisplay& d : displays)
        if (d.primary.ok() && d.primary.value()) return;
    // Only the first display that qualifies is marked. A lone display is marked wherever it lies,
    // and a display whose x or y cannot be read is never at the origin. Example: displays at
    // (1920,0) and (0,0) mark the second one.
    for (CaptureDisplay& d : displays) {
        const bool at_origin = d.x.ok() && d.x.value() == 0 && d.y.ok() && d.y.value() == 0;
        if (displays.size() == 1 || at_origin) {
            d.primary = true;
            return;
        }
    }
}

// Where each colour sits in a 32-bit pixel of the root visual, plus the server's byte order for
// images.
struct PixelLayout {
    struct Channel {
        std::uint32_t mask = 0;
        int shift = 0;
        int bits = 0;
    };
    Channel red, green, blue;
    bool msb_first = false;

    // Example: a 30-bit red mask 0x3ff00000 gives shift 20 and bits 10. A zero mask gives bits 0,
    // which pixel_layout rejects, so to8 never sees a channel without bits.
    static Channel channel(std::uint32_t mask) {
        Channel c;
        c.mask = mask;
        c.shift = mask ? std::countr_zero(mask) : 0;
        c.bits = std::popcount(mask);
        return c;
    }
    // True only when the host is little-endian and the server sends LSB-first bytes with 8-bit
    // channels. A plain word load then already reads 0xXXRRGGBB, and the per-channel arithmetic
    // can be skipped.
    bool plain_bgrx() const {
        return std::endian::native == std::endian::little && !msb_first && red.mask == 0xff0000u && green.mask == 0xff00u && blue.mask == 0xffu;
    }
};

// Wider channels keep their top 8 bits, e.g. a 10-bit value of 1023 becomes 1023 >> 2 = 255.
// Narrower channels are scaled with rounding, e.g. a 5-bit 16 becomes (16*255 + 15) / 31 = 132,
// and 31 becomes 255.
inline std::uint8_t to8(std::uint32_t pixel, const PixelLayout::Channel& c) {
    const std::uint32_t v = (pixel & c.mask) >> c.shift;
    if (c.bits >= 8) return static_cast<std::uint8_t>(v >> (c.bits - 8));
    const std::uint32_t max = (1u << c.bits) - 1u;
    return static_cast<std::uint8_t>((v * 255u + max / 2u) / max);
}

// Builds the word from the server's byte order rather than the host's, so the masks apply the same
// way on either kind of host.
inline std::uint32_t read_pixel(const std::uint8_t* s, const PixelLayout& layout) {
    return layout.msb_first ? (std::uint32_t(s[0]) << 24 | std::uint32_t(s[1]) << 16 | std::uint32_t(s[2]) << 8 | s[3])
                            : (std::uint32_t(s[3]) << 24 | std::uint32_t(s[2]) << 16 | std::uint32_t(s[1]) << 8 | s[0]);
}

// Rows of 32-bit pixels (tightly packed) into RGBA with alpha 255.
void convert_rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, const PixelLayout& layout) {
    // Example: the bytes 10 20 30 00 load as p = 0x00302010 and give out = 0xff102030, which is
    // stored as 30 20 10 ff, that is R=0x30, G=0x20, B=0x10, A=0xff.
    if (layout.plain_bgrx()) {
        for (std::size_t i = 0; i < pixels; ++i) {
            std::uint32_t p;
            std::memcpy(&p, src + i * 4, 4);
            // Little-endian host: B,G,R,X in memory becomes R,G,B,A.
            const std::uint32_t out = ((p >> 16) & 0xffu) | (p & 0xff00u) | ((p & 0xffu) << 16) | 0xff000000u;
            std::memcpy(dst + i * 4, &out, 4);
        }
        return;
    }
    // The general path runs each channel through to8. Alpha is fixed at 255 because the padding
    // bits carry nothing.
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint32_t p = read_pixel(src + i * 4, layout);
        std::uint8_t* d = dst + i * 4;
        d[0] = to8(p, layout.red);
        d[1] = to8(p, layout.green);
        d[2] = to8(p, layout.blue);
        d[3] = 255;
    }
}

// Rows of 32-bit pixels (tightly packed) into words 0xffRRGGBB; `dst` may
// be `src`. The common layout only needs its padding byte set.
void convert_to_words(const std::uint8_t* src, std::uint32_t* dst, std::size_t pixels, const PixelLayout& layout) {
    // In place is fine here: each word is loaded before the same word is stored.
    if (layout.plain_bgrx()) {
        for (std::size_t i = 0; i < pixels; ++i) {
            std::uint32_t p;
            std::memcpy(&p, src + i * 4, 4);
            dst[i] = p | 0xff000000u;
        }
        return;
    }
    // Each pixel keeps its offset, and read_pixel takes all four bytes before dst[i] is written,
    // so this also works with dst equal to src.
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint32_t p = read_pixel(src + i * 4, layout);
        dst[i] = 0xff000000u | std::uint32_t(to8(p, layout.red)) << 16 | std::uint32_t(to8(p, layout.green)) << 8 |
                 to8(p, layout.blue);
    }
}

// A shared memory segment attached here; detached (and so freed, as it is
// marked for removal) with its last owner.
struct SegmentDetach {
    // The pixels stay readable until this detach. The kernel frees the segment only after the
    // server has detached as well.
    void operator()(const void* memory) const { shmdt(memory); }
};
using SegmentMemory = std::unique_ptr<void, SegmentDetach>;

// A rectangle in root-window coordinates, compared member by member to spot mirrored displays.
struct Rect {
    std::int32_t x, y;
    std::uint32_t width, height;
    bool operator==(const Rect&) const = default;
};

// Owns c_ and disconnects it in its destructor. screen_ points into the connection's setup data,
// so it is valid only while c_ is open.
class Session final : public X11ScreenCapture {
public:
    Session(xcb_connection_t* connection, int screen_number, CaptureOptions options)
        : c_(connection), screen_number_(screen_number), options_(options) {}
    ~Session() override { xcb_disconnect(c_); }

    // Walks the setup's screen list to screen_number_, failing if the list ends first. It records
    // the server's image byte order for pixel_layout.
    Status init() {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        auto it = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < screen_number_ && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) return fail("the X server has no screen " + std::to_string(screen_number_));
        screen_ = it.data;
        msb_first_ = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
        return {};
    }

    // An error from a RandR query is returned at once, but an empty list moves on to the next
    // method. Example: a RandR 1.5 server whose monitors all have zero size falls through to the
    // CRTCs.
    Result<std::vector<CaptureDisplay>> displays() override {
        if (xcb_connection_has_error(c_)) return fail("the connection to the X server was lost");
        const int minor = randr_minor();
        if (minor >= 5) {
            auto monitors = monitor_displays();
            if (!monitors) return monitors;
            choose_primary(monitors.value());
            if (!monitors.value().empty()) return monitors;
        }
        if (minor >= 2) {
            auto crtcs = crtc_displays();
            if (!crtcs) return crtcs;
            choose_primary(crtcs.value());
            if (!crtcs.value().empty()) return crtcs;
        }
        return std::vector<CaptureDisplay>{root_display()};
    }

    Result<RgbaImage> capture(const CaptureDisplay& display, std::optional<CaptureArea> area) override {
        // Cleared first, so a failed capture reports no pixel path.
        last_path_.clear();
        auto rect = root_rect(display, area);
        if (!rect) return fail(rect.error());
        auto layout = pixel_layout();
        if (!layout) return fail(layout.error());

        const Rect& r = rect.value();
        RgbaImage image;
        image.width = r.width;
        image.height = r.height;
        // Sized before reading. Shared memory delivers the whole rectangle in one block, while
        // GetImage strips land at byte offset first * 4.
        image.rgba.resize(std::size_t(r.width) * r.height * 4);
        const std::size_t count = std::size_t(r.width) * r.height;
        if (SegmentMemory memory = read_shm(r)) {
            convert_rows(static_cast<const std::uint8_t*>(memory.get()), image.rgba.data(), count, layout.value());
            last_path_ = "shm";
            return image;
        }
        Status read = read_get_image(r, [&](const std::uint8_t* src, std::size_t first, std::size_t pixels) {
            convert_rows(src, image.rgba.data() + first * 4, pixels, layout.value());
        });
        if (!read) return fail(read.error());
        last_path_ = "get-image";
        return image;
    }

    // The pixels stay where the X server put them and are made opaque in
    // place: one pass over them, no second copy of the display.
    Result<DisplayFrame> capture_frame(const CaptureDisplay& display) override {
        // Cleared first, so a failed capture reports no pixel path.
        last_path_.clear();
        auto rect = root_rect(display, std::nullopt);
        if (!rect) return fail(rect.error());
        auto layout = pixel_layout();
        if (!layout) return fail(layout.error());

        const Rect& r = rect.value();
        const std::size_t count = std::size_t(r.width) * r.height;
        if (SegmentMemory memory = read_shm(r)) {
            auto* words = static_cast<std::uint32_t*>(memory.get());
            convert_to_words(static_cast<const std::uint8_t*>(memory.get()), words, count, layout.value());
            last_path_ = "shm";
            // Ownership moves from SegmentMemory to the shared_ptr, whose SegmentDetach keeps the
            // segment mapped for as long as any copy of the frame lives.
            memory.release();
            return DisplayFrame{r.width, r.height, std::shared_ptr<const std::uint32_t[]>(words, SegmentDetach{})};
        }
        // The words are left uninitialised. A successful read_get_image writes every row, and on
        // failure the buffer is dropped.
        auto pixels = std::make_shared_for_overwrite<std::uint32_t[]>(count);
        Status read = read_get_image(r, [&](const std::uint8_t* src, std::size_t first, std::size_t n) {
            convert_to_words(src, pixels.get() + first, n, layout.value());
        });
        if (!read) return fail(read.error());
        last_path_ = "get-image";
        return DisplayFrame{r.width, r.height, std::move(pixels)};
    }

    bool compositing() override {
        // A compositing manager announces itself by owning this selection for its screen, e.g.
        // "_NET_WM_CM_S0" for screen 0.
        const std::string name = "_NET_WM_CM_S" + std::to_string(screen_number_);
        const xcb_atom_t atom = intern(name.c_str());
        // intern never creates the atom, so an atom that does not exist means no client has ever
        // claimed the selection.
        if (atom == XCB_ATOM_NONE) return false;
        Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atom), nullptr));
        return owner && owner->owner != XCB_NONE;
    }

    std::string last_pixel_path() const override { return last_path_; }

private:
    // only_if_exists is set, so nothing is created on the server; a missing atom or a failed reply
    // both give XCB_ATOM_NONE.
    xcb_atom_t intern(const char* name) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : XCB_ATOM_NONE;
    }

    // Returns 0 when the limit is below 2 or RandR is absent. It asks for version 1.5, and a major
    // version above 1 counts as minor 99, so the limit clamps it. Example: a 1.6 server with limit
    // 5 gives 5; a 1.4 server gives 4, which takes the CRTC path.
    int randr_minor() {
        if (options_.randr_minor_limit < 2) return 0;
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_randr_id);
        if (!ext || !ext->present) return 0;
        Reply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
        if (!version || version->major_version < 1) return 0;
        const int minor = version->major_version > 1 ? 99 : int(version->minor_version);
        return std::min(minor, options_.randr_minor_limit);
    }

    // Output names, asked for all outputs at once.
    std::vector<Result<std::string>> output_names(const std::vector<xcb_randr_output_t>& outputs,
                                                  xcb_timestamp_t config_time) {
        // All requests go out before the first reply is awaited, which costs one round trip
        // instead of one per output. The names keep the order of `outputs`, and an entry that
        // failed holds its error instead of a name.
        std::vector<xcb_randr_get_output_info_cookie_t> cookies;
        cookies.reserve(outputs.size());
        for (auto output : outputs) cookies.push_back(xcb_randr_get_output_info(c_, output, config_time));
        std::vector<Result<std::string>> names;
        for (auto cookie : cookies) {
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(c_, cookie, &error));
            if (!info) {
                names.emplace_back(fail(x_error_text("the output's name cannot be read", error)));
                std::free(error);
                continue;
            }
            const auto* bytes = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get()));
            names.emplace_back(std::string(bytes, std::size_t(xcb_randr_get_output_info_name_length(info.get()))));
        }
        return names;
    }

    Result<std::string> atom_name(xcb_atom_t atom) {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), &error));
        if (!reply) {
            Result<std::string> out = fail(x_error_text("the monitor's name cannot be read", error));
            std::free(error);
            return out;
        }
        return std::string(xcb_get_atom_name_name(reply.get()), std::size_t(xcb_get_atom_name_name_length(reply.get())));
    }

    static CaptureDisplay make_display(std::uint64_t handle, Rect rect, bool primary) {
        CaptureDisplay d;
        d.handle = handle;
        d.x = rect.x;
        d.y = rect.y;
        d.width = rect.width;
        d.height = rect.height;
        d.primary = primary;
        return d;
    }

    // Asks only for active monitors. Zero-size monitors are skipped, and a rectangle seen again is
    // merged into the first entry, which stays primary if any copy of it is.
    Result<std::vector<CaptureDisplay>> monitor_displays() {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_randr_get_monitors_reply_t> reply(
            xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, screen_->root, 1), &error));
        if (!reply) {
            std::string text = x_error_text("the X server's monitors cannot be listed", error);
            std::free(error);
            return fail(text);
        }
        struct Entry {
            Rect rect;
            bool primary;
            std::optional<xcb_randr_output_t> first_output;
            xcb_atom_t name;
        };
        std::vector<Entry> entries;
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
            const xcb_randr_monitor_info_t* m = it.data;
            const Rect rect{m->x, m->y, m->width, m->height};
            if (rect.width == 0 || rect.height == 0) continue;
            // One display for one picture: a rectangle shown twice is a mirror.
            auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.rect == rect; });
            if (same != entries.end()) {
                same->primary = same->primary || m->primary;
                continue;
            }
            Entry e{rect, bool(m->primary), std::nullopt, m->name};
            // The handle becomes the first output's id, which is the same kind of handle
            // crtc_displays gives.
            if (xcb_randr_monitor_info_outputs_length(m) > 0) e.first_output = xcb_randr_monitor_info_outputs(m)[0];
            entries.push_back(e);
        }
        std::vector<xcb_randr_output_t> outputs;
        for (const auto& e : entries)
            if (e.first_output) outputs.push_back(*e.first_output);
        // Only entries with an output contribute a name request, so next_name advances only for
        // those, matching the order of `outputs`.
        auto names = output_names(outputs, XCB_CURRENT_TIME);
        std::vector<CaptureDisplay> out;
        std::size_t next_name = 0;
        for (const auto& e : entries) {
            // A monitor made by hand without outputs is known by its name atom.
            CaptureDisplay d = make_display(e.first_output ? *e.first_output : e.name, e.rect, e.primary);
            d.name = e.first_output ? std::move(names[next_name++]) : atom_name(e.name);
            out.push_back(std::move(d));
        }
        return out;
    }

    // Reads the current resources, so no outputs are reprobed. If the primary output cannot be
    // read it becomes XCB_NONE, no CRTC is marked, and choose_primary decides.
    Result<std::vector<CaptureDisplay>> crtc_displays() {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
            c_, xcb_randr_get_screen_resources_current(c_, screen_->root), &error));
        if (!res) {
            std::string text = x_error_text("the X server's screen resources cannot be read", error);
            std::free(error);
            return fail(text);
        }
        Reply<xcb_randr_get_output_primary_reply_t> primary(
            xcb_randr_get_output_primary_reply(c_, xcb_randr_get_output_primary(c_, screen_->root), nullptr));
        const xcb_randr_output_t primary_output = primary ? primary->output : XCB_NONE;

        const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
        const int count = xcb_randr_get_screen_resources_current_crtcs_length(res.get());
        std::vector<xcb_randr_get_crtc_info_cookie_t> cookies;
        // The CRTC queries are pipelined and tied to the resources' config timestamp.
        for (int i = 0; i < count; ++i) cookies.push_back(xcb_randr_get_crtc_info(c_, crtcs[i], res->config_timestamp));
        struct Entry {
            Rect rect;
            bool primary;
            xcb_randr_output_t first_output;
        };
        std::vector<Entry> entries;
        for (auto cookie : cookies) {
            Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(c_, cookie, nullptr));
            // Disabled CRTCs (no mode), zero-size ones and ones without outputs are not displays.
            if (!crtc || crtc->mode == XCB_NONE || crtc->width == 0 || crtc->height == 0) continue;
            const int n = xcb_randr_get_crtc_info_outputs_length(crtc.get());
            if (n <= 0) continue;
            const xcb_randr_output_t* outs = xcb_randr_get_crtc_info_outputs(crtc.get());
            const bool has_primary = primary_output != XCB_NONE && std::find(outs, outs + n, primary_output) != outs + n;
            const Rect rect{crtc->x, crtc->y, crtc->width, crtc->height};
            auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.rect == rect; });
            if (same != entries.end()) {
                same->primary = same->primary || has_primary;
                continue;
            }
            entries.push_back({rect, has_primary, outs[0]});
        }
        std::vector<xcb_randr_output_t> outputs;
        for (const auto& e : entries) outputs.push_back(e.first_output);
        // Every entry contributes exactly one output, so names[i] belongs to entries[i].
        auto names = output_names(outputs, res->config_timestamp);
        std::vector<CaptureDisplay> out;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            CaptureDisplay d = make_display(entries[i].first_output, entries[i].rect, entries[i].primary);
            d.name = std::move(names[i]);
            out.push_back(std::move(d));
        }
        return out;
    }

    // The whole screen as one primary display; its name holds an error because this path has no
    // names.
    CaptureDisplay root_display() {
        CaptureDisplay d = make_display(screen_->root, Rect{0, 0, screen_->width_in_pixels, screen_->height_in_pixels}, true);
        d.name = fail("the X screen has no display names");
        return d;
    }

    // The root window's rectangle that shows `area` (all of it by default) of `display`.
    Result<Rect> root_rect(const CaptureDisplay& display, std::optional<CaptureArea> area) const {
        // A display field that could not be read fails the capture with that field's own error.
        if (!display.x) return fail(display.x.error());
        if (!display.y) return fail(display.y.error());
        if (!display.width) return fail(display.width.error());
        if (!display.height) return fail(display.height.error());
        const std::int64_t dw = display.width.value(), dh = display.height.value();
        // `area` is relative to the display. Example: a display at (1920,0) sized 1280x1024 with
        // area (100,50,200,100) gives the root rectangle (2020,50,200,100). The 64-bit sums keep x
        // + width from overflowing.
        CaptureArea a = area.value_or(CaptureArea{0, 0, std::uint32_t(dw), std::uint32_t(dh)});
        if (a.width == 0 || a.height == 0 || std::int64_t(a.x) + a.width > dw || std::int64_t(a.y) + a.height > dh)
            return fail("the capture area lies outside the display");
        const std::int64_t x = std::int64_t(display.x.value()) + a.x;
        const std::int64_t y = std::int64_t(display.y.value()) + a.y;
        if (x < 0 || y < 0 || x + a.width > screen_->width_in_pixels || y + a.height > screen_->height_in_pixels)
            return fail("the display lies outside the X screen");
        return Rect{std::int32_t(x), std::int32_t(y), a.width, a.height};
    }

    // Takes the bits per pixel of the root depth from the pixmap formats (the last match wins) and
    // finds the root visual among the allowed depths.
    Result<PixelLayout> pixel_layout() {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        const int depth = screen_->root_depth;
        int bpp = 0;
        const xcb_format_t* formats = xcb_setup_pixmap_formats(setup);
        for (int i = 0; i < xcb_setup_pixmap_formats_length(setup); ++i)
            if (formats[i].depth == depth) bpp = formats[i].bits_per_pixel;
        const xcb_visualtype_t* visual = nullptr;
        for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem && !visual; xcb_depth_next(&d))
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                if (v.data->visual_id == screen_->root_visual) {
                    visual = v.data;
                    break;
                }
        // Only depths 24 and 30 stored in 32-bit pixels, with true or direct colour, are accepted,
        // since both converters step four bytes per pixel and apply the visual's masks.
        if ((depth != 24 && depth != 30) || bpp != 32 || !visual ||
            (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR && visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR))
            return fail("the screen's colour depth " + std::to_string(depth) + " (" + std::to_string(bpp) +
                        " bits a pixel) cannot be captured; depths 24 and 30 can");
        PixelLayout layout;
        layout.red = PixelLayout::channel(visual->red_mask);
        layout.green = PixelLayout::channel(visual->green_mask);
        layout.blue = PixelLayout::channel(visual->blue_mask);
        if (!layout.red.bits || !layout.green.bits || !layout.blue.bits)
            return fail("the screen's visual has no colour masks");
        layout.msb_first = msb_first_;
        return layout;
    }

    // The pixels of `rect` in a segment of our own; none when shared memory
    // cannot be used here (a remote server, another IPC namespace, no
    // extension): the caller then asks with GetImage.
    SegmentMemory read_shm(const Rect& rect) {
        // Each failure returns an empty pointer so that the caller falls back to GetImage; a
        // segment already attached here is detached by SegmentMemory on those returns.
        if (!options_.use_shm) return {};
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_shm_id);
        if (!ext || !ext->present) return {};
        // Four bytes a pixel, matching the 32 bits per pixel that pixel_layout demands.
        const std::size_t bytes = std::size_t(rect.width) * rect.height * 4;
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) return {};
        void* memory = shmat(id, nullptr, 0);
        if (memory == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return {};
        }
        SegmentMemory segment(memory);
        const xcb_shm_seg_t seg = xcb_generate_id(c_);
        // The checked attach waits for the server's answer. An error means the server cannot reach
        // this segment.
        xcb_generic_error_t* error = xcb_request_check(c_, xcb_shm_attach_checked(c_, seg, std::uint32_t(id), 0));
        // Marked for removal now: it goes once both sides have detached.
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            std::free(error);
            return {};
        }
        // All planes are read in Z format into offset 0 of the segment, so the rows arrive tightly
        // packed.
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c_, xcb_shm_get_image(c_, screen_->root, std::int16_t(rect.x), std::int16_t(rect.y), std::uint16_t(rect.width),
                                  std::uint16_t(rect.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
            &error));
        // A reply at another depth would not match the layout the converters were given, so it is
        // refused.
        const bool ok = reply && reply->depth == screen_->root_depth;
        // The error slot may still be null here.
        std::free(error);
        // The server's side is detached and flushed at once; our mapping stays until the returned
        // segment is destroyed.
        xcb_shm_detach(c_, seg);
        xcb_flush(c_);
        if (!ok) return {};
        return segment;
    }

    // `take(pixels, first, count)` gets the pixels of `rect` strip by strip,
    // `first` counted from its top-left corner.
    Status read_get_image(const Rect& rect,
                          const std::function<void(const std::uint8_t*, std::size_t, std::size_t)>& take) {
        // Strips of about 8 MiB, all asked for before the first is read.
        const std::size_t row_bytes = std::size_t(rect.width) * 4;
        // Example: a width of 1920 gives row_bytes 7680 and 8388608 / 7680 = 1092 rows, so a
        // 1080-high area is one request. A width of 3840 gives 546 rows, so 2160 rows take 4
        // strips. A row wider than 8 MiB still gets one row per strip.
        const std::uint32_t rows_per_strip = std::max<std::uint32_t>(1, std::uint32_t((8u << 20) / row_bytes));
        std::vector<std::pair<std::uint32_t, xcb_get_image_cookie_t>> strips;
        for (std::uint32_t row = 0; row < rect.height; row += rows_per_strip) {
            const std::uint32_t rows = std::min(rows_per_strip, rect.height - row);
            strips.emplace_back(rows, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, std::int16_t(rect.x),
                                                    std::int16_t(rect.y + std::int32_t(row)), std::uint16_t(rect.width),
                                                    std::uint16_t(rows), ~0u));
        }
        Status status;
        std::size_t first = 0;
        for (auto& [rows, cookie] : strips) {
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(c_, cookie, &error));
            // After the first failure the status keeps that error, and the later replies are only
            // drained and freed.
            if (!status) {
                std::free(error);
                continue;  // every reply is still collected
            }
            if (!reply) {
                status = fail(x_error_text("the screen's pixels cannot be read", error));
                std::free(error);
                continue;
            }
            const std::size_t want = row_bytes * rows;
            if (std::size_t(xcb_get_image_data_length(reply.get())) < want) {
                status = fail("the X server sent fewer pixels than asked for");
                continue;
            }
            // Only `want` bytes are handed on; any extra bytes in the reply are ignored.
            take(xcb_get_image_data(reply.get()), first, want / 4);
            first += want / 4;
        }
        return status;
    }

    xcb_connection_t* c_;
    int screen_number_;
    CaptureOptions options_;
    const xcb_screen_t* screen_ = nullptr;
    bool msb_first_ = false;
    std::string last_path_;
};

}  // namespace

Result<std::unique_ptr<X11ScreenCapture>> open_screen_capture(const std::string& display_name, CaptureOptions options) {
    int screen = 0;
    // An empty name passes null, so xcb takes the display from the DISPLAY environment variable;
    // the screen number comes from the display string.
    xcb_connection_t* c = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen);
    if (!c || xcb_connection_has_error(c)) {
        // A connection object that is in error is still disconnected, to free it.
        if (c) xcb_disconnect(c);
        return fail("the X server " + (display_name.empty() ? std::string("of this session") : display_name) +
                    " cannot be reached");
    }
    auto session = std::make_unique<Session>(c, screen, options);
    // If init fails, the Session is destroyed here, and its destructor closes the connection.
    if (auto ok = session->init(); !ok) return fail(ok.error());
    return std::unique_ptr<X11ScreenCapture>(std::move(session));
}

}  // namespace cvn::platform::x11
