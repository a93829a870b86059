// Group "webview": the web view inside the calling window.
#include <cmath>

#include <QWebEngineView>
#include <QWidget>

#include "platform/qt/qt_window.h"
#include "platform/qt/services/services.h"

namespace cvn::platform::qt {
namespace {

// Answers the "webview" group's commands; each reply describes the calling window's own view,
// except get_all_webviews, which lists every window the host knows.
class WebviewService : public PlatformService {
public:
    explicit WebviewService(ServiceHost& host) : host_(host) {}
    std::string group() const override { return "webview"; }
    // Returns false only for commands this group does not own, so the caller can offer them
    // elsewhere; every claimed command gets exactly one reply.
    bool handle(const std::string& command, const CommandCall& call) override {
        if (command == "get_all_webviews") {
            OrderedJson labels = OrderedJson::array();
            // The list holds window labels, in the order the host returns its windows.
            for (QtWindow* w : host_.qt_windows()) labels.push_back(w->label());
            call.respond(Answer::value(std::move(labels)));
            return true;
        }
        if (command == "internal_toggle_devtools") {
            call.respond(Answer::null());  // this build ships no developer tools
            return true;
        }
        if (command != "webview_position" && command != "webview_size") return false;
        QtWindow* w = host_.qt_window(call.window_label);
        if (!w || !w->view()) {
            call.respond(Answer::error("webview " + call.window_label + " not found"));
            return true;
        }
        // Qt gives the view's geometry in device-independent units, so each value is multiplied by
        // the view's pixel ratio: a width of 800 at ratio 1.5 is reported as 1200.
        const double r = w->view()->devicePixelRatioF();
        if (command == "webview_position") {
            // pos() is relative to the view's parent widget, not to the screen.
            const QPoint p = w->view()->pos();
            call.respond(Answer::value(OrderedJson{{"x", std::lround(p.x() * r)}, {"y", std::lround(p.y() * r)}}));
        } else {
            call.respond(Answer::value(OrderedJson{{"width", std::lround(w->view()->width() * r)},
                                                   {"height", std::lround(w->view()->height() * r)}}));
        }
        return true;
    }

private:
    ServiceHost& host_;
};

}  // namespace

std::unique_ptr<PlatformService> make_webview_service(ServiceHost& host) {
    return std::make_unique<WebviewService>(host);
}

}  // namespace cvn::platform::qt
