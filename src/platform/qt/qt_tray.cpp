#include "platform/qt/qt_tray.h"

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QSet>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWidget>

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
    QtTrayIcon(TraySpec spec, const QIcon& icon) : spec_(std::move(spec)), menu_(std::make_unique<QMenu>()) {
        tray_.setIcon(icon);
        tray_.setToolTip(QString::fromStdString(spec_.tooltip));
        fill_menu(spec_.menu);
        tray_.setContextMenu(menu_.get());
        QObject::connect(&tray_, &QSystemTrayIcon::activated, &tray_, [this](QSystemTrayIcon::ActivationReason r) {
            on_activated(r);
        });
        QSet<QWidget*> before;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (is_embedded_tray_window(w)) before.insert(w);
        tray_.show();
        // A tray reached over D-Bus reports the click on release itself;
        // only Qt's own XEmbed window needs the filter.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!is_embedded_tray_window(w) || before.contains(w)) continue;
            release_clicks_ = std::make_unique<ReleaseClicks>([this] { on_activated(QSystemTrayIcon::Trigger); });
            w->installEventFilter(release_clicks_.get());
            break;
        }
    }
    ~QtTrayIcon() override {
        tray_.hide();
        tray_.setContextMenu(nullptr);
    }

    std::string id() const override { return spec_.id; }

    Status set_menu(const std::vector<MenuItemSpec>& items) override {
        fill_menu(items);
        return {};
    }
    Status set_tooltip(const std::string& text) override {
        tray_.setToolTip(QString::fromStdString(text));
        return {};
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
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<ReleaseClicks> release_clicks_;  // declared before tray_: outlives the window it filters
    QSystemTrayIcon tray_;
};

}  // namespace

QtTrayHost::QtTrayHost() = default;
QtTrayHost::~QtTrayHost() { clear(); }
void QtTrayHost::clear() { icons_.clear(); }

Result<TrayIcon*> QtTrayHost::create(TraySpec spec) {
    if (spec.id.empty()) return fail("a tray icon needs an id");
    if (icons_.count(spec.id)) return fail("tray icon " + spec.id + " already exists");
    const RgbaImage& img = spec.icon;
    if (img.width == 0 || img.height == 0 || img.rgba.size() != std::size_t(img.width) * img.height * 4)
        return fail("invalid tray icon image");
    // A tray host started with the session may come up a moment after us.
    QElapsedTimer waited;
    waited.start();
    while (!QSystemTrayIcon::isSystemTrayAvailable() && waited.elapsed() < 3000) QThread::msleep(100);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return fail("the system tray is not available");

    const QImage image(img.rgba.data(), int(img.width), int(img.height), int(img.width) * 4, QImage::Format_RGBA8888);
    const QIcon icon(QPixmap::fromImage(image.copy()));
    const std::string id = spec.id;
    auto tray = std::make_unique<QtTrayIcon>(std::move(spec), icon);
    TrayIcon* raw = tray.get();
    icons_.emplace(id, std::move(tray));
    return raw;
}

TrayIcon* QtTrayHost::get(const std::string& id) {
    const auto it = icons_.find(id);
    return it == icons_.end() ? nullptr : it->second.get();
}

}  // namespace cvn::platform::qt
