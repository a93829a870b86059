// Group "window": operations on the calling window. The window is always the
// caller's own; an optional "label" argument must name it. Pages that listen
// hear "cvn://screen-changed" whenever a screen comes or goes, or a screen's
// geometry, work area or scale changes (a floating window then arranges itself
// again inside the work area).
#include <cmath>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWidget>

#include "platform/qt/qt_window.h"
#include "platform/qt/screen_geometry.h"
#include "platform/qt/services/services.h"

namespace cvn::platform::qt {
namespace {

OrderedJson position_json(int x, int y) { return OrderedJson{{"x", x}, {"y", y}}; }
OrderedJson size_json(std::uint32_t w, std::uint32_t h) { return OrderedJson{{"width", w}, {"height", h}}; }

// A successful Status becomes a null answer; a failed one becomes an error carrying its message.
void answer_status(const CommandCall& call, const Status& status) {
    call.respond(status ? Answer::null() : Answer::error(status.error()));
}

// Forwards a failed Result's error unchanged; otherwise converts the value with to_json, so each
// command only supplies its own JSON shape.
template <class T, class F>
void answer_result(const CommandCall& call, Result<T> result, F to_json) {
    if (!result) return (void)call.respond(Answer::error(result.error()));
    call.respond(Answer::value(to_json(result.value())));
}

constexpr const char* SCREEN_CHANGED_EVENT = "cvn://screen-changed";

class WindowService : public PlatformService {
public:
    // Screen signals are connected at construction, so screen-change events flow for the service's
    // whole lifetime, whether or not any command arrives.
    explicit WindowService(ServiceHost& host) : host_(host) { watch_screens(); }
    std::string group() const override { return "window"; }

    bool handle(const std::string& command, const CommandCall& call) override {
        // Unknown commands are declined before any argument check, leaving them to other groups.
        if (!known(command)) return false;
        // The label check runs only for calls with JSON arguments. A present, non-null label must
        // be a string equal to the caller's own label: from window "main", a label "main" passes,
        // while "other" or 5 is refused.
        if (!call.bytes_payload) {
            const auto it = call.args.find("label");
            if (it != call.args.end() && !it->is_null() &&
                !(it->is_string() && it->get<std::string>() == call.window_label)) {
                call.respond(Answer::error("window label mismatch"));
                return true;
            }
        }
        QtWindow* window = host_.qt_window(call.window_label);
        if (!window) {
            call.respond(Answer::error("window " + call.window_label + " not found"));
            return true;
        }
        run(command, call, *window);
        return true;
    }

private:
    // Linear search over a fixed list. A name listed here but matched by no branch in run falls
    // through to the not-supported error at its end.
    static bool known(const std::string& c) {
        static const char* COMMANDS[] = {
            "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "hide",
            "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
            "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
            "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
            "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_always_on_top",
            "set_decorations", "set_focus", "set_ignore_cursor_events", "set_position", "set_size", "show",
            "start_dragging", "theme", "title"};
        for (const char* k : COMMANDS)
            if (c == k) return true;
        return false;
    }

    // unit: absent or "physical" -> false, "logical" -> true; nullopt after an error.
    static std::optional<bool> read_unit(ServiceArgs& args, const std::string& command, const CommandCall& call) {
        bool present = false;
        auto unit = args.optional_string("unit", present);
        // A failed read has already been recorded in args; returning nullopt makes the caller stop
        // without answering a second time.
        if (args.failed()) return std::nullopt;
        if (!present || *unit == "physical") return false;
        if (*unit == "logical") return true;
        // Any other string is refused with an error that names the value, e.g. "pixels".
        call.respond(Answer::error("invalid args `unit` for command `" + command + "`: unknown variant `" + *unit +
                                   "`, expected `physical` or `logical`"));
        return std::nullopt;
    }

    // Branches are tried in order, and each returns after giving one answer. When an argument read
    // fails, the branch returns without answering here.
    void run(const std::string& c, const CommandCall& call, QtWindow& w) {
        ServiceArgs args(c, call);
        // The capability queries and the maximize guard below read this config, not the window's
        // live state.
        const auto& cfg = w.config();
        if (c == "show") return answer_status(call, w.show());
        if (c == "hide") return answer_status(call, w.hide());
        if (c == "set_focus") return answer_status(call, w.set_focus());
        if (c == "start_dragging") {
            // A move asked for after the button went up (a click, or a slow page) would leave
            // the window manager moving the window until the next click, keeping the
            // keyboard meanwhile: global shortcuts would do nothing. Nothing to drag then.
            if (!host_.app().left_button_down()) return (void)call.respond(Answer::null());
            return answer_status(call, w.start_dragging());
        }
        if (c == "internal_toggle_maximize") {
            // A toggle that the config forbids is answered with null, not an error, so the page
            // sees it as a quiet no-op.
            if (!cfg.resizable || !cfg.maximizable) return (void)call.respond(Answer::null());
            return answer_status(call, w.toggle_maximize());
        }
        if (c == "set_always_on_top" || c == "set_decorations" || c == "set_ignore_cursor_events") {
            // A missing or invalid "value" ends the command at once, before any window call.
            auto value = args.boolean("value");
            if (!value) return;
            if (c == "set_always_on_top") return answer_status(call, w.set_always_on_top(*value));
            if (c == "set_decorations") return answer_status(call, w.set_decorations(*value));
            return answer_status(call, w.set_ignore_cursor_events(*value));
        }
        if (c == "set_position") {
            auto x = args.number("x");
            if (!x) return;
            auto y = args.number("y");
            if (!y) return;
            auto logical = read_unit(args, c, call);
            if (!logical) return;
            // Logical coordinates are turned into physical ones by the window's scale factor: x =
            // 100 at scale 1.25 becomes 125.
            double sx = *x, sy = *y;
            if (*logical) {
                auto scale = w.scale_factor();
                if (!scale) return (void)call.respond(Answer::error(scale.error()));
                sx *= scale.value();
                sy *= scale.value();
            }
            // The check runs after scaling, so the limit applies to physical pixels. It rejects
            // NaN, infinities and anything beyond ±1e7 before the int conversion, keeping the cast
            // in range.
            if (!std::isfinite(sx) || !std::isfinite(sy) || std::abs(sx) > 1e7 || std::abs(sy) > 1e7)
                return (void)call.respond(Answer::error("invalid window position"));
            return answer_status(call, w.set_position({int(std::lround(sx)), int(std::lround(sy))}));
        }
        if (c == "set_size") {
            auto width = args.number("width");
            if (!width) return;
            auto height = args.number("height");
            if (!height) return;
            auto logical = read_unit(args, c, call);
            if (!logical) return;
            double sw = *width, sh = *height;
            if (*logical) {
                auto scale = w.scale_factor();
                if (!scale) return (void)call.respond(Answer::error(scale.error()));
                sw *= scale.value();
                sh *= scale.value();
            }
            // Bounds also apply after scaling: 0.4 logical at scale 2 gives 0.8 and is refused,
            // while 1e6 physical is the largest accepted size.
            if (!std::isfinite(sw) || !std::isfinite(sh) || sw < 1 || sh < 1 || sw > 1e6 || sh > 1e6)
                return (void)call.respond(Answer::error("invalid window size"));
            // Both values are at least 1 here, so lround yields at least 1 and the unsigned cast
            // cannot wrap.
            return answer_status(call, w.set_size({std::uint32_t(std::lround(sw)), std::uint32_t(std::lround(sh))}));
        }
        // Positions and sizes are always answered in physical pixels; these branches take no unit
        // argument.
        if (c == "inner_position")
            return answer_result(call, w.inner_position(), [](const PhysicalPosition& p) { return position_json(p.x, p.y); });
        if (c == "outer_position")
            return answer_result(call, w.outer_position(), [](const PhysicalPosition& p) { return position_json(p.x, p.y); });
        if (c == "cursor_position")
            return answer_result(call, w.cursor_position(), [](const CursorPosition& p) {
                return OrderedJson{{"x", p.x}, {"y", p.y}};
            });
        if (c == "inner_size")
            return answer_result(call, w.inner_size(), [](const PhysicalSize& s) { return size_json(s.width, s.height); });
        if (c == "outer_size")
            return answer_result(call, w.outer_size(), [](const PhysicalSize& s) { return size_json(s.width, s.height); });
        if (c == "scale_factor") return answer_result(call, w.scale_factor(), [](double s) { return OrderedJson(s); });
        // Reports the screen that Qt currently assigns to the window's widget.
        if (c == "current_monitor") return (void)call.respond(Answer::value(monitor_json(w.widget()->screen())));
        if (c == "primary_monitor") return (void)call.respond(Answer::value(monitor_json(QGuiApplication::primaryScreen())));
        if (c == "available_monitors") {
            OrderedJson list = OrderedJson::array();
            for (QScreen* s : QGuiApplication::screens()) list.push_back(monitor_json(s));
            return (void)call.respond(Answer::value(std::move(list)));
        }
        if (c == "monitor_from_point") {
            auto x = args.number("x");
            if (!x) return;
            auto y = args.number("y");
            if (!y) return;
            // Non-finite coordinates are answered with null rather than an error.
            if (!std::isfinite(*x) || !std::isfinite(*y)) return (void)call.respond(Answer::null());
            // floor picks the pixel that contains the point, so -0.5 maps to -1 rather than 0. The
            // point is treated as physical coordinates.
            QScreen* s = screen_at_physical(QPoint(int(std::floor(*x)), int(std::floor(*y))));
            return (void)call.respond(Answer::value(monitor_json(s)));
        }
        if (c == "is_visible") return (void)call.respond(Answer::value(w.is_visible()));
        if (c == "is_focused") return (void)call.respond(Answer::value(w.is_focused()));
        if (c == "is_minimized") return (void)call.respond(Answer::value(w.is_minimized()));
        if (c == "is_maximized") return (void)call.respond(Answer::value(w.is_maximized()));
        if (c == "is_fullscreen") return (void)call.respond(Answer::value(w.is_fullscreen()));
        if (c == "is_decorated") return (void)call.respond(Answer::value(w.is_decorated()));
        if (c == "is_always_on_top") return (void)call.respond(Answer::value(w.is_always_on_top()));
        if (c == "is_resizable") return (void)call.respond(Answer::value(cfg.resizable));
        if (c == "is_maximizable") return (void)call.respond(Answer::value(cfg.maximizable));
        if (c == "is_minimizable") return (void)call.respond(Answer::value(cfg.minimizable));
        if (c == "is_closable") return (void)call.respond(Answer::value(cfg.closable));
        if (c == "is_enabled") return (void)call.respond(Answer::value(w.widget()->isEnabled()));
        if (c == "title") return (void)call.respond(Answer::value(w.widget()->windowTitle().toStdString()));
        if (c == "theme") {
            // Theme is inferred from the palette's window color on Qt's 0–255 lightness scale: a
            // lightness of 40 gives "dark", 200 gives "light".
            const bool dark = w.widget()->palette().color(QPalette::Window).lightness() < 128;
            return (void)call.respond(Answer::value(dark ? "dark" : "light"));
        }
        if (c == "get_all_windows") {
            OrderedJson labels = OrderedJson::array();
            for (QtWindow* each : host_.qt_windows()) labels.push_back(each->label());
            return (void)call.respond(Answer::value(std::move(labels)));
        }
        // These two are accepted but have nothing to report on this platform, so they answer null.
        if (c == "activity_name" || c == "scene_identifier") return (void)call.respond(Answer::null());
        // Reached only by a name listed in known that no branch above handles.
        call.respond(Answer::error(identifier_of("window", c) + NOT_SUPPORTED));
    }

    void watch_screens() {
        // Without a QGuiApplication there are no screen signals, and nothing is watched.
        auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        if (!app) return;
        // Each connection uses screen_watch_ as its context, so it is dropped when the service is
        // destroyed and the lambdas never run with a dangling this.
        QObject::connect(app, &QGuiApplication::screenAdded, &screen_watch_, [this](QScreen* screen) {
            // A new screen is watched before the event is sent, so later geometry or scale changes
            // on it are also reported.
            watch(screen);
            screens_changed();
        });
        QObject::connect(app, &QGuiApplication::screenRemoved, &screen_watch_, [this](QScreen*) { screens_changed(); });
        QObject::connect(app, &QGuiApplication::primaryScreenChanged, &screen_watch_,
                         [this](QScreen*) { screens_changed(); });
        // Screens present at construction are watched here; later ones are watched by the
        // screenAdded handler.
        for (QScreen* screen : QGuiApplication::screens()) watch(screen);
    }

    void watch(QScreen* screen) {
        // Geometry covers position and size, available geometry covers the work area, and logical
        // DPI covers scale changes.
        QObject::connect(screen, &QScreen::geometryChanged, &screen_watch_, [this] { screens_changed(); });
        QObject::connect(screen, &QScreen::availableGeometryChanged, &screen_watch_, [this] { screens_changed(); });
        QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, &screen_watch_, [this] { screens_changed(); });
    }

    // The event carries no payload; listeners must query the monitor commands again for the new
    // layout.
    void screens_changed() { host_.send_event(SCREEN_CHANGED_EVENT, Json(nullptr), nullptr); }

    ServiceHost& host_;
    // Context of the screen connections: they end with the service.
    QObject screen_watch_;
};

}  // namespace

std::unique_ptr<PlatformService> make_window_service(ServiceHost& host) { return std::make_unique<WindowService>(host); }

}  // namespace cvn::platform::qt
