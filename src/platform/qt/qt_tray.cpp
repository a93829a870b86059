#include "platform/qt/qt_tray.h"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "platform/qt/native_window.h"

namespace cvn::platform::qt {
namespace {

// The window Qt docks into an XEmbed tray (X11).
bool is_embedded_tray_window(const QWidget* widget) {
    return qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") == 0;
}

}  // namespace

// The windows Qt docks into an XEmbed tray (one per icon), watched from the
// application's event filter: Qt makes them anew whenever a tray host
// appears, so no filter on one window would outlive its host. Qt reports a
// left click there from the button's press; the tray acts on the release, as
// buttons do: the left press is taken from Qt, and a release over the icon
// that followed a press on it is the click, for the icon that window shows.
// A window that comes or goes sends the host watch to look again at once.
class TrayWindows : public QObject {
public:
    TrayWindows(std::function<void(QPoint global)> on_click, std::function<void()> on_change)
        : on_click_(std::move(on_click)), on_change_(std::move(on_change)) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~TrayWindows() override {
        if (QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::Show &&
            type != QEvent::Hide)
            return false;
        if (!watched->isWidgetType() || !is_embedded_tray_window(static_cast<QWidget*>(watched))) return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (type == QEvent::Show || type == QEvent::Hide) {
            // Qt hides and deletes the window in one go: look once it is done.
            QMetaObject::invokeMethod(this, [this] { on_change_(); }, Qt::QueuedConnection);
            return false;
        }
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton) return false;
        if (type == QEvent::MouseButtonPress) {
            pressed_ = widget;
            return true;
        }
        const bool over_icon = widget->rect().contains(mouse->position().toPoint());
        if (pressed_ == widget && over_icon) on_click_(mouse->globalPosition().toPoint());
        pressed_ = nullptr;
        return true;
    }

private:
    std::function<void(QPoint)> on_click_;
    std::function<void()> on_change_;
    QPointer<QWidget> pressed_;
};

namespace {

class QtTrayIcon : public TrayIcon {
public:
    QtTrayIcon(TraySpec spec, const QIcon& icon, const bool& in_tray)
        : spec_(std::move(spec)), icon_(icon), in_tray_(in_tray), menu_(std::make_unique<QMenu>()) {
        fill_menu(spec_.menu);
    }
    ~QtTrayIcon() override {
        if (!tray_) return;
        tray_->hide();
        tray_->setContextMenu(nullptr);
    }

    std::string id() const override { return spec_.id; }

    Status set_menu(const std::vector<MenuItemSpec>& items) override {
        fill_menu(items);
        return {};
    }
    Status set_tooltip(const std::string& text) override {
        spec_.tooltip = text;  // kept for a tray host that comes later
        if (tray_) tray_->setToolTip(QString::fromStdString(text));
        return {};
    }
    bool shown_in_tray() const override { return tray_ != nullptr && in_tray_; }

    // Once a tray host exists: Qt picks the kind of tray (StatusNotifierItem
    // or XEmbed) when the QSystemTrayIcon is made, so it is made only now.
    // Qt itself follows the host from then on.
    void show_in_tray() {
        if (tray_) return;
        tray_ = std::make_unique<QSystemTrayIcon>();
        tray_->setIcon(icon_);
        tray_->setToolTip(QString::fromStdString(spec_.tooltip));
        tray_->setContextMenu(menu_.get());
        QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                         [this](QSystemTrayIcon::ActivationReason r) { on_activated(r); });
        tray_->show();
    }

    // A click on Qt's XEmbed window at `global`: this icon's when it is there.
    bool take_click(QPoint global) {
        if (!tray_ || !tray_->geometry().contains(global)) return false;
        on_activated(QSystemTrayIcon::Trigger);
        return true;
    }

private:
    void fill_menu(const std::vector<MenuItemSpec>& items) {
        menu_->clear();
        for (const auto& item : items) {
            QAction* action = menu_->addAction(QString::fromStdString(item.text));
            action->setEnabled(item.enabled);
            const std::string id = item.id;
            QObject::connect(action, &QAction::triggered, menu_.get(), [this, id]() {
                if (spec_.on_menu) spec_.on_menu(id);
            });
        }
    }

    void on_activated(QSystemTrayIcon::ActivationReason reason) {
        TrayIconEvent event;
        switch (reason) {
        case QSystemTrayIcon::Trigger:  // a left click, once released
            if (spec_.menu_on_left_click) menu_->popup(QCursor::pos());
            event = {TrayIconEventKind::Click, MouseButton::Left, ButtonState::Up};
            break;
        case QSystemTrayIcon::DoubleClick:
            event = {TrayIconEventKind::DoubleClick, MouseButton::Left, ButtonState::Up};
            break;
        case QSystemTrayIcon::Context:
            event = {TrayIconEventKind::Click, MouseButton::Right, ButtonState::Up};
            break;
        case QSystemTrayIcon::MiddleClick:
            event = {TrayIconEventKind::Click, MouseButton::Middle, ButtonState::Up};
            break;
        default:
            return;
        }
        if (spec_.on_icon) spec_.on_icon(event);
    }

    TraySpec spec_;
    QIcon icon_;
    const bool& in_tray_;  // the host's
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;  // null until a tray host was first seen
};

}  // namespace

// Looks once a second, on the event loop, whether a tray host runs: an owner
// of the XEmbed tray selection, or a StatusNotifierItem host over D-Bus
// (asked without waiting for the answer), and reports each change. Qt keeps
// its first answer about the D-Bus tray for the life of the process, so Qt
// itself is asked only once a host is seen here; until then no
// QSystemTrayIcon exists.
class TrayHostWatch {
public:
    // `on_change` answers whether it took the change; one it did not take is
    // reported again at the next look.
    explicit TrayHostWatch(std::function<bool(bool present)> on_change) : on_change_(std::move(on_change)) {
        QObject::connect(&poll_, &QTimer::timeout, &poll_, [this] { look(); });
        poll_.start(POLL_MS);
        look();
    }

    void look() {
        xembed_ = native::tray_selection_owned();
        if (!xembed_) ask_status_notifier_watcher();
        report();
    }

private:
    static constexpr int POLL_MS = 1000;
    static constexpr int DBUS_ANSWER_MS = 5000;

    void ask_status_notifier_watcher() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (asking_ || !bus.isConnected()) return;
        QDBusMessage get = QDBusMessage::createMethodCall(
            QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierWatcher") << QStringLiteral("IsStatusNotifierHostRegistered");
        get.setAutoStartService(false);
        asking_ = true;
        auto* answer = new QDBusPendingCallWatcher(bus.asyncCall(get, DBUS_ANSWER_MS), &poll_);
        QObject::connect(answer, &QDBusPendingCallWatcher::finished, &poll_, [this](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            asking_ = false;
            const QDBusPendingReply<QDBusVariant> reply = *call;
            status_notifier_ = !reply.isError() && reply.value().variant().toBool();
            report();
        });
    }

    void report() {
        const bool present = xembed_ || status_notifier_;
        if (present != present_ && on_change_(present)) present_ = present;
    }

    std::function<bool(bool)> on_change_;
    QTimer poll_;  // also the parent of the pending D-Bus answers
    bool asking_ = false;
    bool xembed_ = false;
    bool status_notifier_ = false;
    bool present_ = false;
};

QtTrayHost::QtTrayHost() = default;
QtTrayHost::~QtTrayHost() { clear(); }
void QtTrayHost::clear() {
    windows_.reset();
    watch_.reset();
    icons_.clear();
    in_tray_ = false;
}

Result<TrayIcon*> QtTrayHost::create(TraySpec spec) {
    if (spec.id.empty()) return fail("a tray icon needs an id");
    if (icons_.count(spec.id)) return fail("tray icon " + spec.id + " already exists");
    const RgbaImage& img = spec.icon;
    if (img.width == 0 || img.height == 0 || img.rgba.size() != std::size_t(img.width) * img.height * 4)
        return fail("invalid tray icon image");

    const QImage image(img.rgba.data(), int(img.width), int(img.height), int(img.width) * 4, QImage::Format_RGBA8888);
    const QIcon icon(QPixmap::fromImage(image.copy()));
    const std::string id = spec.id;
    auto tray = std::make_unique<QtTrayIcon>(std::move(spec), icon, in_tray_);
    TrayIcon* raw = tray.get();
    icons_.emplace(id, std::move(tray));
    if (made_) static_cast<QtTrayIcon*>(raw)->show_in_tray();
    if (!watch_) watch_ = std::make_unique<TrayHostWatch>([this](bool present) { return host_changed(present); });
    return raw;
}

bool QtTrayHost::host_changed(bool present) {
    if (present && !made_) {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
        made_ = true;
        windows_ = std::make_unique<TrayWindows>(
            [this](QPoint global) {
                for (auto& [id, icon] : icons_)
                    if (static_cast<QtTrayIcon*>(icon.get())->take_click(global)) return;
            },
            [this] { watch_->look(); });
        for (auto& [id, icon] : icons_) static_cast<QtTrayIcon*>(icon.get())->show_in_tray();
    }
    in_tray_ = present;
    return true;
}

TrayIcon* QtTrayHost::get(const std::string& id) {
    const auto it = icons_.find(id);
    return it == icons_.end() ? nullptr : it->second.get();
}

}  // namespace cvn::platform::qt
