// The screen-capture session on the portal's share (portal_screen_cast.h).
#include <algorithm>
#include <cmath>

#include "platform/linux/pipewire_frame.h"
#include "platform/linux/x11_screen_capture.h"
#include "platform/qt/portal/portal_screen_cast.h"

namespace cvn::platform::qt {
namespace {

struct Rect {
    double x, y, width, height;
};

// Gives none unless the monitor has a position and a non-zero size; such monitors are never
// costed, and a zero width would make the scale's logarithm infinite.
std::optional<Rect> rect_of(const CaptureDisplay& m) {
    if (!m.x || !m.y || !m.width || !m.height || m.width.value() == 0 || m.height.value() == 0) return std::nullopt;
    return Rect{double(m.x.value()), double(m.y.value()), double(m.width.value()), double(m.height.value())};
}

// How well a stream fits a monitor's rectangle: lower is better; none when
// it cannot be that monitor.
std::optional<double> fit(const ScreenCastStream& s, const Rect& m) {
    const bool placed = s.x && s.y;
    if (s.width && s.height && *s.width > 0 && *s.height > 0) {
        // kx and ky scale the stream up to the monitor: a 1280x720 stream on a 2560x1440 monitor
        // gives 2 and 2, while a 1920x1200 stream there gives 1.33 and 1.2 and is rejected.
        const double kx = m.width / *s.width, ky = m.height / *s.height;
        if (std::abs(kx - ky) > 0.02 * std::max(kx, ky)) return std::nullopt;  // another shape
        const double k = (kx + ky) / 2;
        // The cost is the scale's distance from one in log terms, so doubling and halving both
        // cost about 0.69; an unplaced stream adds 10 and ranks behind placed ones.
        const double off_one = std::abs(std::log(k));
        if (!placed) return 10 + off_one;
        // Scaled positions are rounded to whole pixels on both sides.
        const double tolerance = 2 + k;
        // With k = 2 the tolerance is 4 pixels: a stream at (1280, 0) fits a monitor whose x lies
        // from 2556 to 2564 and whose y lies within 4 of 0.
        if (std::abs(m.x - k * *s.x) > tolerance || std::abs(m.y - k * *s.y) > tolerance) return std::nullopt;
        return off_one;
    }
    // Without a size only the position can match, within one pixel, at the fixed cost 20.
    if (placed && std::abs(m.x - *s.x) <= 1 && std::abs(m.y - *s.y) <= 1) return 20.0;
    return std::nullopt;
}

// FNV-1a: a handle that stays the same for the same stream id.
std::uint64_t hash_of(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Prefers the stream id, then the position as "x,y", then the node id.
std::uint64_t stream_handle(const ScreenCastStream& s) {
    return hash_of(!s.id.empty()             ? s.id
                   : s.x && s.y ? std::to_string(*s.x) + "," + std::to_string(*s.y)
                                : std::to_string(s.node_id));
}

// The share's monitors as displays, where no X server names them.
std::vector<CaptureDisplay> stream_displays(const ScreenCastShare& share) {
    // A lone stream without a position sits at the origin and so becomes primary; the size stays
    // unset unless both sides are positive.
    std::vector<CaptureDisplay> out;
    const auto& streams = share.streams();
    for (const ScreenCastStream& s : streams) {
        CaptureDisplay d;
        d.handle = stream_handle(s);
        d.name = std::string();
        if (s.x && s.y) {
            d.x = *s.x;
            d.y = *s.y;
        } else if (streams.size() == 1) {
            d.x = 0;  // the only monitor: the desktop's origin
            d.y = 0;
        }
        if (s.width && s.height && *s.width > 0 && *s.height > 0) {
            d.width = std::uint32_t(*s.width);
            d.height = std::uint32_t(*s.height);
        }
        d.primary = d.x && d.y && d.x.value() == 0 && d.y.value() == 0;
        out.push_back(std::move(d));
    }
    return out;
}

// Names displays by the monitors that list_ gives, or, when it gives none, by the share's streams
// and their hashed handles.
class PortalCapture final : public ScreenCapture {
public:
    PortalCapture(PortalScreenCast& cast, MonitorList monitors) : cast_(cast), list_(std::move(monitors)) {}

    Result<std::vector<CaptureDisplay>> displays() override {
        // Lists again on each call; without monitors a current share's streams serve, and no share
        // is asked for just to list.
        if (Status listed = list_monitors(); !listed) return fail(listed.error());
        if (!monitors_.empty()) return monitors_;
        if (auto share = cast_.current()) return stream_displays(*share);
        return std::vector<CaptureDisplay>{};
    }

    Result<RgbaImage> capture(const CaptureDisplay& display, std::optional<CaptureArea> area) override {
        // After displays() has run, its monitors stay, so a display's handle keeps naming the same
        // monitor.
        if (!listed_) {
            if (Status listed = list_monitors(); !listed) return fail(listed.error());
        }
        std::shared_ptr<const ScreenCastShare> share = cast_.current();
        // Only a share that already existed is replaced below, so the user is not asked twice for
        // one capture.
        const bool had_share = share != nullptr;
        if (!share) {
            auto made = cast_.share();
            if (!made) return fail(made.error());
            share = made.value();
        }
        std::optional<std::uint32_t> node = node_of(*share, display);
        if (!node && had_share) {
            // Granted for other monitors: the user chooses again.
            cast_.drop(share);
            // Afresh clears the restore token, so the portal asks the user instead of restoring
            // the old choice.
            auto made = cast_.share(true);
            if (!made) return fail(made.error());
            share = made.value();
            node = node_of(*share, display);
        }
        if (!node) return fail(SCREEN_CAST_NOT_SHARED_TEXT);

        auto connection = share->connection(cast_.timeouts().call);
        // The connection opens on first use; the frame then waits up to the frame timeout.
        auto frame = connection ? connection.value()->take_frame(*node, cast_.timeouts().frame)
                                : Result<RgbaImage>(fail(connection.error()));
        if (!frame) {
            // Read before drop(), which ends the share and would make it look ended in every case.
            const bool ended = share->ended();
            // A share that failed once is not trusted again: the next
            // capture asks for a new one.
            cast_.drop(share);
            if (ended) return fail(SCREEN_CAST_ENDED_TEXT);
            return fail(frame.error() + ": no screenshot was taken. Try again.");
        }
        if (!area) return std::move(frame).value();
        if (!display.width || !display.height) return fail("the display's size is unknown");
        return cut_display_area(frame.value(), display.width.value(), display.height.value(), *area);
    }

    // The share's picture is taken before the selection window opens and
    // shown under it, so that window is never in the picture.
    bool compositing() override { return false; }

private:
    Status list_monitors() {
        auto listed = list_ ? list_() : Result<std::vector<CaptureDisplay>>(std::vector<CaptureDisplay>{});
        if (!listed) return fail(listed.error());
        monitors_ = std::move(listed).value();
        listed_ = true;
        return {};
    }

    // Without monitors the display's handle is compared with each stream's hash; otherwise the
    // matching pairs each monitor index with a stream.
    std::optional<std::uint32_t> node_of(const ScreenCastShare& share, const CaptureDisplay& display) const {
        const auto& streams = share.streams();
        if (monitors_.empty()) {
            for (const ScreenCastStream& s : streams)
                if (stream_handle(s) == display.handle) return s.node_id;
            return std::nullopt;
        }
        const auto matched = match_streams_to_monitors(streams, monitors_);
        for (std::size_t i = 0; i < monitors_.size(); ++i)
            if (monitors_[i].handle == display.handle && matched[i]) return streams[*matched[i]].node_id;
        return std::nullopt;
    }

    PortalScreenCast& cast_;
    MonitorList list_;
    std::vector<CaptureDisplay> monitors_;
    bool listed_ = false;
};

}  // namespace

// Greedy pairing: every fitting monitor and stream pair is costed, the cheapest pairs are taken
// first, and a monitor or stream already taken is skipped; stable_sort keeps ties in monitor, then
// stream, order. The result holds, for each monitor, its stream's index or none.
std::vector<std::optional<std::size_t>> match_streams_to_monitors(const std::vector<ScreenCastStream>& streams,
                                                                  const std::vector<CaptureDisplay>& monitors) {
    struct Pair {
        double cost;
        std::size_t monitor, stream;
    };
    std::vector<Pair> pairs;
    for (std::size_t m = 0; m < monitors.size(); ++m)
        if (const auto rect = rect_of(monitors[m]))
            for (std::size_t s = 0; s < streams.size(); ++s)
                if (const auto cost = fit(streams[s], *rect)) pairs.push_back({*cost, m, s});
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.cost < b.cost; });

    std::vector<std::optional<std::size_t>> out(monitors.size());
    std::vector<bool> taken(streams.size());
    for (const Pair& p : pairs)
        if (!out[p.monitor] && !taken[p.stream]) {
            out[p.monitor] = p.stream;
            taken[p.stream] = true;
        }
    // When exactly one monitor and one stream are left unpaired, they are paired regardless of
    // fit, e.g. a monitor without a position and the last stream. The finds are dereferenced only
    // then, when neither is at its end.
    const auto left_monitor = std::find(out.begin(), out.end(), std::nullopt);
    const auto left_stream = std::find(taken.begin(), taken.end(), false);
    if (std::count(out.begin(), out.end(), std::nullopt) == 1 && std::count(taken.begin(), taken.end(), false) == 1)
        *left_monitor = std::size_t(left_stream - taken.begin());
    return out;
}

MonitorList xwayland_monitors() {
    // Opens an X capture on each call; no X server gives an empty list rather than a failure, so
    // streams are then named by their hashes.
    return []() -> Result<std::vector<CaptureDisplay>> {
        auto x = x11::open_screen_capture("");
        if (!x) return std::vector<CaptureDisplay>{};  // no X server in this session
        return x.value()->displays();
    };
}

std::unique_ptr<ScreenCapture> open_portal_screen_capture(PortalScreenCast& cast, MonitorList monitors) {
    return std::make_unique<PortalCapture>(cast, std::move(monitors));
}

}  // namespace cvn::platform::qt
