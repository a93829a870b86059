/*
 * Builds each app window as a top-level WindowWidget holding a QWebEngineView whose AppPage loads
 * the app and talks to it through a QWebChannel object named cvnHost. The widget passes close,
 * show, focus, move and resize to its QtWindow, which turns them into WindowEvents for the
 * WindowOwner, and the owner decides closes, navigations and commands. Most QtWindow methods first
 * check alive() and answer with gone() once the widget is lost. Sizes and positions move between
 * physical pixels and Qt's logical units through the widget's device pixel ratio and the screen
 * helpers. Native window states are set again whenever the native window is replaced, and an
 * optional busy sign stays up until the page reports its first paint.
 */
#include "platform/qt/qt_window.h"

#include <cmath>

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QWebEngineContextMenuRequest>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>

#include "platform/qt/bridge/bridge_host.h"
#include "platform/qt/bridge/bridge_script.h"
#include "platform/qt/native_window.h"
#include "platform/qt/screen_geometry.h"

namespace cvn::platform::qt {
namespace {

// The error most QtWindow methods return once alive() is false; destroy() instead returns success.
Error gone() { return fail("the window is gone"); }

// How long a replaced native window is watched for its window manager frame.
constexpr int RESTORE_FRAME_POLL_MS = 20;
// 150 polls of 20 ms give the window manager up to three seconds to frame the window before the
// states are set regardless.
constexpr int RESTORE_FRAME_POLLS = 150;
// How often a shown page that has not painted yet is asked again.
constexpr int FIRST_PAINT_POLL_MS = 30;

// A dark pill with three dots at the top centre, where a page that is still
// loading will put its first hint.
constexpr qreal PILL_WIDTH = 72, PILL_HEIGHT = 28, PILL_TOP = 28, PILL_RADIUS = 10, DOT = 6, DOT_GAP = 8;

// Centred across `width`: for 800 logical pixels the pill is 72 by 28 at (364, 28). The widget's
// painted sign and the native instant sign both use this rectangle, so one can replace the other
// in place.
QRectF busy_pill(qreal width) { return QRectF((width - PILL_WIDTH) / 2, PILL_TOP, PILL_WIDTH, PILL_HEIGHT); }

// A nearly opaque dark pill with three light dots, each 3 in radius, centred 14 apart (DOT plus
// DOT_GAP) on the pill's middle line.
void paint_busy_sign(QPainter& painter, int width) {
    const QRectF pill = busy_pill(width);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(12, 15, 24, 230));
    painter.drawRoundedRect(pill, PILL_RADIUS, PILL_RADIUS);
    painter.setBrush(QColor(237, 240, 244));
    for (int i = -1; i <= 1; ++i)
        painter.drawEllipse(pill.center() + QPointF(i * (DOT + DOT_GAP), 0), DOT / 2, DOT / 2);
}

}  // namespace

// ---- AppPage ----

AppPage::AppPage(QWebEngineProfile* profile, std::function<bool(const QUrl&)> origin_ok, QObject* parent)
    : QWebEnginePage(profile, parent), origin_ok_(std::move(origin_ok)) {
    // The page asks for no device or screen access; the back end captures.
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                // Every feature request is refused, whatever the origin or feature.
                setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
            });
    // A crashed renderer would leave an empty window: load the page again.
    connect(this, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int) {
                // Only an abnormal end (crash or kill) reloads, half a second later; a normal end
                // leaves the page as it is.
                if (status != QWebEnginePage::NormalTerminationStatus)
                    QTimer::singleShot(500, this, [this]() { triggerAction(QWebEnginePage::Reload); });
            });
}

// Every navigation, the first load included, is judged by the owner's origin check alone; the
// navigation type and the main-frame flag are ignored, so subframes are judged the same way.
bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) { return origin_ok_(url); }

// Returning null means no new window or tab is ever made for the page.
QWebEnginePage* AppPage::createWindow(WebWindowType) { return nullptr; }

// ---- WindowWidget ----

void WindowWidget::closeEvent(QCloseEvent* event) {
    // With no owner (see the QtWindow destructor) the close just goes ahead; otherwise the owner
    // accepts or ignores the event.
    if (owner_)
        owner_->on_close_request(event);
    else
        event->accept();
}

void WindowWidget::showEvent(QShowEvent* event) {
    // Runs before Qt maps the window, so taskbar and fullscreen states are already set when the
    // window manager first sees it.
    if (owner_) owner_->on_before_show();
    QWidget::showEvent(event);
}

void WindowWidget::changeEvent(QEvent* event) {
    // isActiveWindow() already reflects the new state here, so gaining focus reports Focused and
    // losing it reports Unfocused.
    if (owner_ && event->type() == QEvent::ActivationChange)
        owner_->forward(isActiveWindow() ? WindowEventKind::Focused : WindowEventKind::Unfocused);
    QWidget::changeEvent(event);
}

void WindowWidget::set_backdrop(QImage image, QSizeF size) {
    backdrop_ = std::move(image);
    backdrop_size_ = size;
    // Only schedules a repaint; the image is drawn in paintEvent.
    update();
}

void WindowWidget::set_busy(bool busy) {
    // Unchanged state: no repaint.
    if (busy_ == busy) return;
    busy_ = busy;
    update();
}

void WindowWidget::paintEvent(QPaintEvent* event) {
    // With neither a backdrop nor the sign to draw, the default painting is kept.
    if (backdrop_.isNull() && !busy_) return QWidget::paintEvent(event);
    QPainter painter(this);
    if (!backdrop_.isNull()) {
        // Source replaces the pixels, alpha included, so a translucent window shows the opaque
        // backdrop instead of blending it with what was there; SourceOver is then restored so the
        // busy sign blends on top.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Scaled into the logical size given with the image, from the top-left corner.
        painter.drawImage(QRectF(QPointF(0, 0), backdrop_size_), backdrop_);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    if (busy_) paint_busy_sign(painter, width());
}

void WindowWidget::moveEvent(QMoveEvent* event) {
    // Each move reaches the owner as a Moved event.
    if (owner_) owner_->forward(WindowEventKind::Moved);
    QWidget::moveEvent(event);
}

void WindowWidget::resizeEvent(QResizeEvent* event) {
    // Each resize reaches the owner as a Resized event.
    if (owner_) owner_->forward(WindowEventKind::Resized);
    QWidget::resizeEvent(event);
}

// ---- QtWindow ----

QtWindow::QtWindow(WindowOwner* owner, const WindowConfig& config, QWebEngineProfile* profile,
                   const std::string& webchannel_js, const std::vector<PageScript>& scripts, const QUrl& url,
                   const RgbaImage& icon)
    : owner_(owner), config_(config), label_(config.label) {
    auto* widget = new WindowWidget(this);
    widget_ = widget;
    // When this is true the widget paints its pill from the first frame until watch_first_paint
    // sees a paint entry.
    awaiting_paint_ = config.busy_until_painted;
    widget->set_busy(awaiting_paint_);
    // The flags are set before the native window exists, so no window is re-created for them.
    Qt::WindowFlags flags = Qt::Window;
    if (!config.decorations) flags |= Qt::FramelessWindowHint;
    if (!config.shadow) flags |= Qt::NoDropShadowWindowHint;
    if (config.always_on_top) flags |= Qt::WindowStaysOnTopHint;
    if (config.always_on_bottom) flags |= Qt::WindowStaysOnBottomHint;
    widget->setWindowFlags(flags);
    if (config.transparent) {
        // With setAutoFillBackground off and a transparent page background (below), the desktop
        // shows through where the page paints nothing.
        widget->setAttribute(Qt::WA_TranslucentBackground);
        widget->setAutoFillBackground(false);
    }
    widget->setWindowTitle(QString::fromStdString(config.title));
    // The icon is used only when its buffer holds exactly width × height × 4 bytes (32 by 32 needs
    // 4096); otherwise the default icon stays, with no error.
    if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t(icon.width) * icon.height * 4) {
        const QImage image(icon.rgba.data(), int(icon.width), int(icon.height), int(icon.width) * 4,
                           QImage::Format_RGBA8888);
        // The QImage only wraps icon.rgba; copy() gives the pixmap its own pixels.
        widget->setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));
    }
    // The minimum rounds up, so 100.5 becomes 101 and is never below the request; the size below
    // rounds to the nearest integer and is set only when both sides are positive.
    if (config.min_width > 0 || config.min_height > 0)
        widget->setMinimumSize(int(std::ceil(config.min_width)), int(std::ceil(config.min_height)));
    if (config.width > 0 && config.height > 0)
        widget->resize(int(std::lround(config.width)), int(std::lround(config.height)));

    auto* layout = new QVBoxLayout(widget);
    // No margins or spacing: the view fills the whole widget.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    view_ = new QWebEngineView(widget);
    layout->addWidget(view_);

    // The page is the widget's child; its navigations go through the same origin check the bridge
    // uses.
    page_ = new AppPage(profile, [owner](const QUrl& u) { return owner->origin_allowed(u); }, widget);
    if (config.transparent) page_->setBackgroundColor(Qt::transparent);
    QWebEngineSettings* settings = page_->settings();
    // Pages cannot open windows, capture the screen or run the PDF viewer or plugins; they may use
    // the clipboard and local storage.
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    if (!config.zoom_hotkeys_enabled) view_->setZoomFactor(1.0);

    // The channel belongs to the page and the bridge to the channel. Commands from the page go to
    // the owner's dispatch, and document changes are reported with this window's label.
    channel_ = new QWebChannel(page_);
    bridge_ = new BridgeHost(
        label_, page_, [owner](CommandCall call) { owner->dispatch(std::move(call)); },
        [owner](const QUrl& u) { return owner->origin_allowed(u); }, channel_);
    bridge_->set_document_handler([owner, label = label_]() { owner->document_changed(label); });
    // The name under which the page's scripts reach the bridge.
    channel_->registerObject(QStringLiteral("cvnHost"), bridge_.data());
    page_->setWebChannel(channel_, QWebEngineScript::MainWorld);

    // Each script is injected at document creation in the main world, top frame only, so it exists
    // before the page's own scripts run on every load.
    auto add_script = [this](const std::string& name, const std::string& source) {
        QWebEngineScript script;
        script.setName(QString::fromStdString(name));
        script.setSourceCode(QString::fromStdString(source));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        page_->scripts().insert(script);
    };
    add_script("cvn-bridge", bridge_script(webchannel_js, label_));
    for (const auto& s : scripts) add_script(s.name, s.source);
    // The page is attached only after its scripts and channel are set; it is loaded once the
    // native window exists.
    view_->setPage(page_);
    // No browser menu (back, reload, save page) over the app; text fields
    // keep their editing menu.
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(view_, &QWidget::customContextMenuRequested, view_, [this](const QPoint& at) {
        QWebEngineContextMenuRequest* request = view_->lastContextMenuRequest();
        // The menu appears only over an editable field or selected text; anywhere else a right
        // click shows nothing.
        if (!request || (!request->isContentEditable() && request->selectedText().isEmpty())) return;
        auto* menu = new QMenu(view_);
        // Each menu is deleted when it closes; the view is its parent.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        const QWebEnginePage::WebAction actions[] = {QWebEnginePage::Undo, QWebEnginePage::Redo, QWebEnginePage::Cut,
                                                     QWebEnginePage::Copy, QWebEnginePage::Paste,
                                                     QWebEnginePage::SelectAll};
        for (auto action : actions) {
            QAction* a = page_->action(action);
            // Editable fields get all six actions; selected text that is not editable gets only
            // Copy.
            if (request->isContentEditable() || action == QWebEnginePage::Copy) menu->addAction(a);
        }
        menu->popup(view_->mapToGlobal(at));
    });

    // Uses the size set above and the primary screen's free area: 800 by 600 on a 1920 by 1040
    // area starting at the origin gets its top-left at (560, 220).
    if (config.center) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(0, 0), widget->size());
            frame.moveCenter(screen->availableGeometry().center());
            widget->move(frame.topLeft());
        }
    }
    widget->winId();  // the native window exists from here on
    page_->load(url);
    // Focus is asked for only when the window is also shown.
    if (config.visible) {
        widget->show();
        if (config.focus) {
            widget->raise();
            widget->activateWindow();
        }
    }
    (void)native::set_content_protected(widget, config.content_protected);
}

QtWindow::~QtWindow() {
    // From here the widget's events no longer reach this object.
    if (widget_) widget_->forget_owner();
    // The view first, then its page, so no page outlives the profile's users.
    delete view_;
    delete page_;
    // The widget and whatever it still owns go last.
    delete widget_.data();
}

Status QtWindow::show() {
    if (!alive()) return gone();
    // Kept to see whether this show replaces the native window; a window that had no native handle
    // reads as 0 and so always counts as replaced.
    const WId before = native_window_id();
    // Drawn before show() because the widget's first frame may block this thread for a while.
    if (awaiting_paint_) show_instant_sign();
    widget_->show();
    widget_->raise();
    // On X11 Qt gives a window a new native window at its first show after
    // an always-on-top change; the old one took our settings with it.
    if (native_window_id() != before) {
        restore_native_state();
        restore_once_framed(RESTORE_FRAME_POLLS);
    }
    // Repeated at every show while the window covers a display.
    if (cover_) (void)native::set_fullscreen_monitor(widget_, *cover_);
    if (awaiting_paint_) watch_first_paint();
    return {};
}

void QtWindow::show_instant_sign() {
    // Where the widget will paint its own sign: the display it covers, in
    // physical pixels. Shown before the widget, whose first frame may hold
    // this thread for a while; the widget's sign takes over in the same place.
    if (!cover_ || instant_sign_) return;
    const qreal ratio = widget_->devicePixelRatioF();
    // Done in logical units and scaled back: a cover 3840 wide at ratio 2 is 1920 logical, giving
    // x 924 and so 1848 physical pixels plus the cover's x, and a 144 by 56 pill with radius 20,
    // dots 12 and dot spacing 28.
    const QRectF logical = busy_pill(cover_->width() / ratio);
    const QRect pill(cover_->x() + qRound(logical.x() * ratio), cover_->y() + qRound(logical.y() * ratio),
                     qRound(logical.width() * ratio), qRound(logical.height() * ratio));
    instant_sign_ = native::show_instant_busy_sign(
        pill, native::BusySignLook{qRound(PILL_RADIUS * ratio), qRound(DOT * ratio), qRound((DOT + DOT_GAP) * ratio)});
}

void QtWindow::watch_first_paint() {
    // One polling timer per window; later shows reuse it.
    if (watching_paint_) return;
    watching_paint_ = true;
    // The page's own paint timing, read where the page's scripts cannot
    // reach: no signal of the view says when its first frame is drawn.
    auto* timer = new QTimer(widget_.data());
    // The timer belongs to the widget and deletes itself once the window is gone or the paint has
    // been seen.
    timer->setInterval(FIRST_PAINT_POLL_MS);
    QObject::connect(timer, &QTimer::timeout, timer, [this, timer] {
        if (!alive() || !awaiting_paint_) {
            timer->deleteLater();
            return;
        }
        // The answer arrives asynchronously, maybe after the widget is gone; the guarded copy
        // tells.
        QPointer<WindowWidget> widget = widget_;
        page_->runJavaScript(QStringLiteral("performance.getEntriesByType('paint').length > 0"),
                             QWebEngineScript::ApplicationWorld, [this, widget](const QVariant& painted) {
                                 if (!widget || !painted.toBool()) return;  // the window went with its widget
                                 // Ends the wait: the native sign is dropped and the widget stops
                                 // painting its own.
                                 awaiting_paint_ = false;
                                 instant_sign_.reset();
                                 widget->set_busy(false);
                             });
    });
    timer->start();
}

// Polls every 20 ms with a shrinking count; the timer belongs to the widget, so a pending poll
// dies with it.
void QtWindow::restore_once_framed(int polls_left) {
    if (!alive()) return;
    // What reaches the window before the window manager has taken it in may
    // be missed (its frame copies the input shape only on a later change,
    // and its states are read once): ask once more after that.
    if (native::in_window_manager_frame(widget_) || polls_left <= 0) {
        // States are set when the frame appears or, failing that, once the polls run out.
        restore_native_state();
        return;
    }
    QTimer::singleShot(RESTORE_FRAME_POLL_MS, widget_.data(), [this, polls_left] { restore_once_framed(polls_left - 1); });
}

WId QtWindow::native_window_id() const {
    // 0 while there is no widget or no native window yet.
    QWindow* window = widget_ ? widget_->windowHandle() : nullptr;
    return window ? window->winId() : 0;
}

void QtWindow::restore_native_state() {
    // Asked to be mapped by now, perhaps not yet managed: the states go both ways.
    if (config_.skip_taskbar) (void)native::add_skip_taskbar_state(widget_);
    if (cover_) (void)native::add_fullscreen_state(widget_);
    if (ignoring_cursor_) (void)native::set_input_passthrough(widget_, true);
    (void)native::set_content_protected(widget_, config_.content_protected);
}

Status QtWindow::hide() {
    if (!alive()) return gone();
    // A hidden window drops any native busy sign.
    instant_sign_.reset();
    widget_->hide();
    return {};
}

Status QtWindow::unminimize() {
    if (!alive()) return gone();
    // Clears only the minimized bit, so a maximized or fullscreen state comes back with the
    // window.
    if (widget_->isMinimized()) widget_->setWindowState(widget_->windowState() & ~Qt::WindowMinimized);
    return {};
}

Status QtWindow::set_focus() {
    if (!alive()) return gone();
    widget_->raise();
    widget_->activateWindow();
    return {};
}

Status QtWindow::set_flag(Qt::WindowType flag, bool on) {
    if (!alive()) return gone();
    Qt::WindowFlags flags = widget_->windowFlags();
    // No change asked: nothing is touched.
    if (flags.testFlag(flag) == on) return {};
    flags.setFlag(flag, on);
    if (QWindow* window = widget_->windowHandle()) {
        // Tell the window system directly: re-creating the native window
        // would hide it and drop its position.
        widget_->overrideWindowFlags(flags);
        window->setFlags(flags);
    } else {
        // With no native window yet, setWindowFlags has nothing to re-create.
        widget_->setWindowFlags(flags);
    }
    return {};
}

Status QtWindow::set_always_on_top(bool on) { return set_flag(Qt::WindowStaysOnTopHint, on); }

// Decorations on means the frameless hint is cleared.
Status QtWindow::set_decorations(bool on) { return set_flag(Qt::FramelessWindowHint, !on); }

Status QtWindow::set_ignore_cursor_events(bool ignore) {
    if (!alive()) return gone();
    // The native passthrough is preferred; Qt's input-transparency flag is the fallback.
    if (native::available()) {
        Status s = native::set_input_passthrough(widget_, ignore);
        if (!s) return s;
    } else if (QWindow* window = widget_->windowHandle()) {
        window->setFlag(Qt::WindowTransparentForInput, ignore);
    } else {
        return fail("the window has no native window");
    }
    // Recorded only on success, so restore_native_state sets the same state on a replacement
    // window.
    ignoring_cursor_ = ignore;
    return {};
}

Status QtWindow::start_dragging() {
    if (!alive()) return gone();
    QWindow* window = widget_->windowHandle();
    // Fails when there is no native window or the window system refuses to start the move.
    if (!window || !window->startSystemMove()) return fail("the window system cannot move the window now");
    return {};
}

Status QtWindow::close() {
    if (!alive()) return gone();
    // Goes through closeEvent and on_close_request, so the owner can still prevent it.
    widget_->close();
    return {};
}

Status QtWindow::destroy() {
    if (!alive()) return {};
    // From here forward() and on_close_request no longer ask the owner.
    destroyed_ = true;
    instant_sign_.reset();
    widget_->hide();
    // Off the screen once this returns: the server has unmapped it.
    native::sync();
    WindowEvent event(WindowEventKind::Destroyed);
    owner_->window_event(*this, event);
    // Last step: nothing after it uses this object's members.
    owner_->window_destroyed(label_);  // may schedule this object's deletion
    return {};
}

void QtWindow::on_close_request(QCloseEvent* event) {
    // A window being destroyed closes without asking again.
    if (destroyed_) return event->accept();
    WindowEvent request(WindowEventKind::CloseRequested);
    owner_->window_event(*this, request);
    // A prevented close keeps the window as it was.
    if (request.close_prevented()) return event->ignore();
    event->accept();
    // Queued on the widget, so destroy runs after the close event is handled, and not at all if
    // the widget is deleted first.
    QMetaObject::invokeMethod(widget_.data(), [this]() { (void)destroy(); }, Qt::QueuedConnection);
}

void QtWindow::on_before_show() {
    if (config_.skip_taskbar)
        (void)native::add_skip_taskbar_state(widget_);
    // The same states restore_native_state sets, without passthrough or content protection.
    if (cover_) (void)native::add_fullscreen_state(widget_);
}

void QtWindow::forward(WindowEventKind kind) {
    // Events after destroy() are dropped.
    if (destroyed_) return;
    WindowEvent event(kind);
    owner_->window_event(*this, event);
}

Result<CursorPosition> QtWindow::cursor_position() {
    // The native pointer position is used when available; otherwise Qt's logical position is
    // converted with the screen under the cursor.
    if (auto point = native::pointer_position()) return CursorPosition{double(point->x()), double(point->y())};
    const QPoint logical = QCursor::pos();
    const QPoint p = to_physical(QPointF(logical), screen_at_logical(logical));
    return CursorPosition{double(p.x()), double(p.y())};
}

Result<PhysicalPosition> QtWindow::inner_position() {
    if (!alive()) return gone();
    // The native client origin first; otherwise the widget's global origin converted with its
    // screen.
    if (auto point = native::client_origin(widget_)) return PhysicalPosition{point->x(), point->y()};
    const QPoint p = to_physical(QPointF(widget_->mapToGlobal(QPoint(0, 0))), widget_->screen());
    return PhysicalPosition{p.x(), p.y()};
}

Result<PhysicalPosition> QtWindow::outer_position() {
    if (!alive()) return gone();
    const QPoint p = to_physical(QPointF(frame_geometry().topLeft()), widget_->screen());
    return PhysicalPosition{p.x(), p.y()};
}

// Needs a live widget_; callers check alive() first.
QRect QtWindow::frame_geometry() const {
    // The window's own answer asks the window manager for the frame; the
    // widget's copy lags behind a change of decorations.
    if (QWindow* window = widget_->windowHandle()) return window->frameGeometry();
    return widget_->frameGeometry();
}

Result<PhysicalSize> QtWindow::inner_size() {
    if (!alive()) return gone();
    const double r = widget_->devicePixelRatioF();
    // Logical size times the ratio, rounded: 800 by 600 at 1.25 gives 1000 by 750.
    return PhysicalSize{std::uint32_t(std::lround(widget_->width() * r)), std::uint32_t(std::lround(widget_->height() * r))};
}

Result<PhysicalSize> QtWindow::outer_size() {
    if (!alive()) return gone();
    const double r = widget_->devicePixelRatioF();
    const QRect f = frame_geometry();
    return PhysicalSize{std::uint32_t(std::lround(f.width() * r)), std::uint32_t(std::lround(f.height() * r))};
}

Result<double> QtWindow::scale_factor() {
    if (!alive()) return gone();
    return widget_->devicePixelRatioF();
}

Status QtWindow::set_position(PhysicalPosition position) {
    if (!alive()) return gone();
    const QPoint p(position.x, position.y);
    // The screen holding the physical point decides the conversion; a point on no screen uses the
    // widget's current screen.
    QScreen* screen = screen_at_physical(p);
    if (!screen) screen = widget_->screen();
    const QPointF logical = to_logical(p, screen);
    widget_->move(QPoint(int(std::lround(logical.x())), int(std::lround(logical.y()))));
    return {};
}

Status QtWindow::set_size(PhysicalSize size) {
    if (!alive()) return gone();
    if (size.width == 0 || size.height == 0) return fail("a window size must not be zero");
    const double r = widget_->devicePixelRatioF();
    // Physical size divided by the ratio: 1000 by 750 at 1.25 resizes to 800 by 600.
    widget_->resize(int(std::lround(size.width / r)), int(std::lround(size.height / r)));
    return {};
}

Result<std::optional<Monitor>> QtWindow::current_monitor() {
    if (!alive()) return gone();
    QScreen* screen = widget_->screen();
    // No screen gives an empty answer, not an error.
    if (!screen) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(screen));
}

Status QtWindow::cover_display(PhysicalPosition position, PhysicalSize size) {
    if (!alive()) return gone();
    if (size.width == 0 || size.height == 0) return fail("a window size must not be zero");
    // Only recorded here; show() applies it through the fullscreen monitor, the fullscreen state
    // and the instant sign's placement.
    cover_ = QRect(position.x, position.y, int(size.width), int(size.height));
    return {};
}

Status QtWindow::set_backdrop(const DisplayFrame& frame, PhysicalSize size) {
    if (!alive()) return gone();
    if (frame.width == 0 || frame.height == 0 || !frame.pixels) return fail("the backdrop picture is malformed");
    if (size.width == 0 || size.height == 0) return fail("a backdrop size must not be zero");
    // The frame's words are what Qt calls RGB32, which it paints without a
    // conversion: the image only holds on to the frame.
    using Pixels = std::shared_ptr<const std::uint32_t[]>;
    // A heap copy of the shared pointer keeps the frame's pixels alive as long as the image; the
    // cleanup function deletes it.
    auto held = std::make_unique<Pixels>(frame.pixels);
    QImage image(reinterpret_cast<const uchar*>(frame.pixels.get()), int(frame.width), int(frame.height),
                 qsizetype(frame.width) * 4, QImage::Format_RGB32,
                 [](void* pixels) { delete static_cast<Pixels*>(pixels); }, held.get());
    if (image.isNull()) return fail("the backdrop picture cannot be shown");
    (void)held.release();  // the image's now
    const double r = widget_->devicePixelRatioF();
    // The frame is drawn at the given physical size, converted to logical units.
    widget_->set_backdrop(std::move(image), QSizeF(size.width / r, size.height / r));
    return {};
}

// Each of these reads false once the window is gone.
bool QtWindow::is_visible() const { return alive() && widget_->isVisible(); }
bool QtWindow::is_minimized() const { return alive() && widget_->isMinimized(); }
bool QtWindow::is_always_on_top() const { return alive() && widget_->windowFlags().testFlag(Qt::WindowStaysOnTopHint); }
bool QtWindow::is_focused() const { return alive() && widget_->isActiveWindow(); }
bool QtWindow::is_maximized() const { return alive() && widget_->isMaximized(); }
bool QtWindow::is_fullscreen() const { return alive() && widget_->isFullScreen(); }
bool QtWindow::is_decorated() const { return alive() && !widget_->windowFlags().testFlag(Qt::FramelessWindowHint); }

Status QtWindow::toggle_maximize() {
    if (!alive()) return gone();
    // Maximized windows go back to normal; any other state maximizes.
    if (widget_->isMaximized())
        widget_->showNormal();
    else
        widget_->showMaximized();
    return {};
}

Status QtWindow::emit(const std::string& event, const Json& payload) {
    if (!alive()) return gone();
    if (!bridge_) return fail("the window's page has no bridge");
    // Compact JSON; invalid UTF-8 in strings is replaced instead of throwing.
    bridge_->send_event(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    return {};
}

}  // namespace cvn::platform::qt
