// The screen-capture session on the portal's share (portal_screen_cast.h).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "platform/linux/pipewire_frame.h"
#include "platform/linux/x11_screen_capture.h"
#include "platform/qt/portal_screen_cast.h"

namespace cvn::platform::qt {
namespace {

// FNV-1a: a handle that stays the same for the same stream id.
std::uint64_t hash_of(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

class PortalCapture final : public ScreenCapture {
public:
    explicit PortalCapture(PortalScreenCast& cast) : cast_(cast) {}

    Result<std::vector<CaptureDisplay>> displays() override {
        auto share = cast_.share();
        if (!share) return fail(share.error());
        share_ = share.value();
        nodes_.clear();

        // The X server's monitors, for the names, ids and physical sizes it
        // knows; the share alone still makes a list.
        std::vector<CaptureDisplay> monitors;
        if (auto x = x11::open_screen_capture("")) {
            if (auto listed = x.value()->displays()) monitors = std::move(listed).value();
        }

        std::vector<CaptureDisplay> out;
        bool any_primary = false;
        for (const ScreenCastStream& stream : share_->streams()) {
            CaptureDisplay d;
            const CaptureDisplay* match = nullptr;
            if (stream.x && stream.y)
                for (const CaptureDisplay& m : monitors)
                    if (m.x && m.y && m.x.value() == *stream.x && m.y.value() == *stream.y) match = &m;
            if (match) {
                d = *match;
            } else {
                d.handle = hash_of(!stream.id.empty() ? stream.id
                                   : stream.x && stream.y ? std::to_string(*stream.x) + "," + std::to_string(*stream.y)
                                                          : std::to_string(stream.node_id));
                d.name = std::string();
                d.primary = false;
            }
            if (stream.x && stream.y) {
                d.x = *stream.x;
                d.y = *stream.y;
            }
            if (!match && stream.width && stream.height && *stream.width > 0 && *stream.height > 0) {
                d.width = std::uint32_t(*stream.width);
                d.height = std::uint32_t(*stream.height);
            }
            any_primary = any_primary || (d.primary && d.primary.value());
            nodes_[d.handle] = stream.node_id;
            out.push_back(std::move(d));
        }
        // Without the X server's word, the monitor at the desktop's origin.
        if (!any_primary)
            for (CaptureDisplay& d : out) d.primary = d.x && d.y && d.x.value() == 0 && d.y.value() == 0;
        return out;
    }

    Result<RgbaImage> capture(const CaptureDisplay& display, std::optional<CaptureArea> area) override {
        const auto node = nodes_.find(display.handle);
        if (!share_ || node == nodes_.end()) return fail("the display is not in the screen share");
        pipewire::FrameRequest request;
        request.remote_fd = share_->remote_fd();
        request.node_id = node->second;
        request.timeout = cast_.timeouts().frame;
        request.cancel_fd = share_->ended_fd();
        auto frame = pipewire::take_frame(request);
        if (!frame) {
            const bool ended = share_->ended();
            // A share that failed once is not trusted again: the next
            // capture asks for a new one.
            cast_.drop(share_);
            if (ended) return fail(SCREEN_CAST_ENDED_TEXT);
            return fail(frame.error() + ": no screenshot was taken. Try again.");
        }
        if (!area) return std::move(frame).value();
        return cut(frame.value(), display, *area);
    }

    // The share's picture is taken before the selection window opens and
    // shown under it, so that window is never in the picture.
    bool compositing() override { return false; }

private:
    // The area is in the display's pixels; a stream that sends another size
    // (a scaled monitor) is cut at the same place of its picture.
    static Result<RgbaImage> cut(const RgbaImage& frame, const CaptureDisplay& display, const CaptureArea& area) {
        const double sx = display.width && display.width.value() ? double(frame.width) / display.width.value() : 1.0;
        const double sy = display.height && display.height.value() ? double(frame.height) / display.height.value() : 1.0;
        const auto left = std::uint32_t(std::floor(area.x * sx)), top = std::uint32_t(std::floor(area.y * sy));
        const auto right = std::min(frame.width, std::uint32_t(std::ceil((double(area.x) + area.width) * sx)));
        const auto bottom = std::min(frame.height, std::uint32_t(std::ceil((double(area.y) + area.height) * sy)));
        if (right <= left || bottom <= top) return fail("the capture area lies outside the display");
        RgbaImage out;
        out.width = right - left;
        out.height = bottom - top;
        out.rgba.resize(std::size_t(out.width) * out.height * 4);
        const std::size_t row = std::size_t(out.width) * 4;
        for (std::uint32_t y = 0; y < out.height; ++y)
            std::memcpy(out.rgba.data() + row * y, frame.rgba.data() + (std::size_t(top + y) * frame.width + left) * 4, row);
        return out;
    }

    PortalScreenCast& cast_;
    std::shared_ptr<const ScreenCastShare> share_;
    std::map<std::uint64_t, std::uint32_t> nodes_;  // display handle -> stream node
};

}  // namespace

std::unique_ptr<ScreenCapture> open_portal_screen_capture(PortalScreenCast& cast) {
    return std::make_unique<PortalCapture>(cast);
}

}  // namespace cvn::platform::qt
