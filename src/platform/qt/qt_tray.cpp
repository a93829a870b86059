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
#include <QSet>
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

// Qt reports a left click on an XEmbed tray icon from the button's press; the
// tray acts on the release, as buttons do. This filter on Qt's tray window
// takes the left press away from Qt and reports a release over the icon that
// followed a press on it as the click.
class ReleaseClicks : public QObject {
public:
    explicit ReleaseClicks(std::function<void()> on_click) : on_click_(std::move(on_click)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease) return false;
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton) return false;
        if (type == QEvent::MouseButtonPress) {
            pressed_ = true;
            return true;
        }
        auto* widget = static_cast<QWidget*>(watched);
        const bool over_icon = widget->rect().contains(mouse->position().toPoint());
        if (pressed_ && over_icon) on_click_();
        pressed_ = false;
        return true;
    }

private:
    std::function<void()> on_click_;
    bool pressed_ = false;
};

class QtTrayIcon : public TrayIcon {
public:
    QtTrayIcon(TraySpec spec, const QIcon& icon)
        : spec_(std::move(spec)), icon_(icon), menu_(std::make_unique<QMenu>()) {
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
    bool shown_in_tray() const override { return tray_ != nullptr; }

    // Once a tray host exists: Qt picks the kind of tray (StatusNotifierItem
    // or XEmbed) when the QSystemTrayIcon is made, so it is made only now.
    void show_in_tray() {
        if (tray_) return;
        tray_ = std::make_unique<QSystemTrayIcon>();
        tray_->setIcon(icon_);
        tray_->setToolTip(QString::fromStdString(spec_.tooltip));
        tray_->setContextMenu(menu_.get());
        QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                         [this](QSystemTrayIcon::ActivationReason r) { on_activated(r); });
        QSet<QWidget*> before;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (is_embedded_tray_window(w)) before.insert(w);
        tray_->show();
        // A tray reached over D-Bus reports the click on release itself;
        // only Qt's own XEmbed window needs the filter.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!is_embedded_tray_window(w) || before.contains(w)) continue;
            release_clicks_ = std::make_unique<ReleaseClicks>([this] { on_activated(QSystemTrayIcon::Trigger); });
            w->installEventFilter(release_clicks_.get());
            break;
        }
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
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<ReleaseClicks> release_clicks_;  // declared before tray_: outlives the window it filters
    std::unique_ptr<QSystemTrayIcon> tray_;           // null until a tray host exists
};

}  // namespace

// Looks once a second, on the event loop, for a tray host: an owner of the
// XEmbed tray selection, or a StatusNotifierItem host over D-Bus (asked
// without waiting for the answer). Qt keeps its first answer about the D-Bus
// tray for the life of the process, so Qt itself is asked only once a host
// is seen here; until then no QSystemTrayIcon exists.
class TrayHostWatch {
public:
    explicit TrayHostWatch(std::function<void()> on_host) : on_host_(std::move(on_host)) {
        QObject::connect(&poll_, &QTimer::timeout, &poll_, [this] { look(); });
        poll_.start(POLL_MS);
        look();
    }

private:
    static constexpr int POLL_MS = 1000;
    static constexpr int DBUS_ANSWER_MS = 5000;

    void look() {
        if (native::tray_selection_owned()) return seen();
        ask_status_notifier_watcher();
    }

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
            if (!reply.isError() && reply.value().variant().toBool()) seen();
        });
    }

    void seen() {
        if (!poll_.isActive() || !QSystemTrayIcon::isSystemTrayAvailable()) return;
        poll_.stop();
        on_host_();
    }

    std::function<void()> on_host_;
    QTimer poll_;  // also the parent of the pending D-Bus answers
    bool asking_ = false;
};

QtTrayHost::QtTrayHost() = default;
QtTrayHost::~QtTrayHost() { clear(); }
void QtTrayHost::clear() {
    watch_.reset();
    icons_.clear();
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
    auto tray = std::make_unique<QtTrayIcon>(std::move(spec), icon);
    TrayIcon* raw = tray.get();
    icons_.emplace(id, std::move(tray));
    if (host_seen_) static_cast<QtTrayIcon*>(raw)->show_in_tray();
    else if (!watch_) watch_ = std::make_unique<TrayHostWatch>([this] { host_appeared(); });
    return raw;
}

void QtTrayHost::host_appeared() {
    host_seen_ = true;
    for (auto& [id, icon] : icons_) static_cast<QtTrayIcon*>(icon.get())->show_in_tray();
}

TrayIcon* QtTrayHost::get(const std::string& id) {
    const auto it = icons_.find(id);
    return it == icons_.end() ? nullptr : it->second.get();
}

}  // namespace cvn::platform::qt
