// QtWindow: one labelled top-level window hosting a web view of the app's
// profile, with its bridge. The window's owner (the app) gets its events
// through WindowOwner. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QImage>
#include <QPointer>
#include <QWebEnginePage>
#include <QWidget>

#include "platform/app_context.h"
#include "platform/command.h"
#include "platform/qt/bridge/bridge_host.h"
#include "platform/qt/native_window.h"
#include "platform/window.h"

class QWebChannel;
class QWebEngineProfile;
class QWebEngineView;

namespace cvn::platform::qt {

class QtWindow;

class WindowOwner {
public:
    virtual ~WindowOwner() = default;
    virtual void window_event(QtWindow& window, WindowEvent& event) = 0;
    virtual void window_destroyed(const std::string& label) = 0;
    // The window's web view began a new document (the old one is gone).
    virtual void document_changed(const std::string& label) = 0;
    virtual void dispatch(CommandCall call) = 0;
    virtual bool origin_allowed(const QUrl& url) const = 0;
};

// Refuses navigation away from the app's origin and every new window.
class AppPage : public QWebEnginePage {
    Q_OBJECT
public:
    AppPage(QWebEngineProfile* profile, std::function<bool(const QUrl&)> origin_ok, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    std::function<bool(const QUrl&)> origin_ok_;
};

class WindowWidget : public QWidget {
    Q_OBJECT
public:
    explicit WindowWidget(QtWindow* owner) : owner_(owner) {}
    void forget_owner() { owner_ = nullptr; }
    // `size` in logical pixels.
    void set_backdrop(QImage image, QSizeF size);
    void set_busy(bool busy);

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QtWindow* owner_;
    QImage backdrop_;
    QSizeF backdrop_size_;
    bool busy_ = false;
};

struct PageScript {
    std::string name;
    std::string source;
};

class QtWindow : public Window {
public:
    QtWindow(WindowOwner* owner, const WindowConfig& config, QWebEngineProfile* profile,
             const std::string& webchannel_js, const std::vector<PageScript>& scripts, const QUrl& url,
             const RgbaImage& icon);
    ~QtWindow() override;

    std::string label() const override { return label_; }
    const WindowConfig& config() const { return config_; }
    // Null if the page managed to delete its bridge object.
    BridgeHost* bridge() const { return bridge_.data(); }
    QWidget* widget() const { return widget_; }
    QWebEngineView* view() const { return view_; }
    QWebEnginePage* page() const { return page_; }

    Status show() override;
    Status hide() override;
    Status unminimize() override;
    Status set_focus() override;
    Status set_always_on_top(bool on) override;
    Status set_ignore_cursor_events(bool ignore) override;
    Status set_decorations(bool on) override;
    Status start_dragging() override;
    Status close() override;
    Status destroy() override;

    Result<CursorPosition> cursor_position() override;
    Result<PhysicalPosition> inner_position() override;
    Result<PhysicalPosition> outer_position() override;
    Result<PhysicalSize> inner_size() override;
    Result<PhysicalSize> outer_size() override;
    Result<double> scale_factor() override;
    Status set_position(PhysicalPosition position) override;
    Status set_size(PhysicalSize size) override;
    Result<std::optional<Monitor>> current_monitor() override;
    Status cover_display(PhysicalPosition position, PhysicalSize size) override;
    Status set_backdrop(const DisplayFrame& frame, PhysicalSize size) override;

    bool is_visible() const override;
    bool is_minimized() const override;
    bool is_always_on_top() const override;
    bool is_focused() const;
    bool is_maximized() const;
    bool is_fullscreen() const;
    bool is_decorated() const;
    bool ignores_cursor_events() const { return ignoring_cursor_; }
    Status toggle_maximize();

    Status emit(const std::string& event, const Json& payload) override;

    // From the widget.
    void on_close_request(QCloseEvent* event);
    void on_before_show();
    void forward(WindowEventKind kind);

private:
    Status set_flag(Qt::WindowType flag, bool on);
    // The id of the widget's native window now (Qt may replace it).
    WId native_window_id() const;
    // Puts back what this window set on a native window Qt replaced, now and
    // again once the window manager has framed it.
    void restore_native_state();
    void restore_once_framed(int polls_left);
    // Asks the page whether it has painted yet, until it has: then the busy
    // sign goes.
    void watch_first_paint();
    void show_instant_sign();
    QRect frame_geometry() const;
    bool alive() const { return widget_ && !destroyed_; }

    WindowOwner* owner_;
    WindowConfig config_;
    std::string label_;
    QPointer<WindowWidget> widget_;
    QWebEngineView* view_ = nullptr;
    AppPage* page_ = nullptr;
    QWebChannel* channel_ = nullptr;
    QPointer<BridgeHost> bridge_;
    bool ignoring_cursor_ = false;
    bool destroyed_ = false;
    bool awaiting_paint_ = false;  // the busy sign shows until the page paints
    bool watching_paint_ = false;
    std::optional<QRect> cover_;  // physical desktop pixels
    // The window system's own busy sign while the widget's first frame is on its way.
    std::unique_ptr<native::InstantBusySign> instant_sign_;
};

}  // namespace cvn::platform::qt
