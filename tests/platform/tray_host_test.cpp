// The tray on a desktop whose tray host starts after the application (run
// under tests/support/with-x.sh without one): the icon waits with the menu
// and tooltip set meanwhile, and shows them once trayer runs; a host that
// goes away takes the icon out of the tray until one comes back, and a left
// click counts on its release on every window Qt docks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMouseEvent>
#include <QProcess>
#include <QWidget>

#include <string>
#include <utility>
#include <vector>

#include "platform/qt/qt_tray.h"

namespace cvn::platform::qt {
namespace {

RgbaImage square() { return RgbaImage{4, 4, std::vector<std::uint8_t>(4 * 4 * 4, 200)}; }

// Runs the event loop until `done` or 20 s have passed.
template <class Done>
bool spin_until(Done done) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 20000) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    return done();
}

std::vector<std::string> menu_texts() {
    std::vector<std::string> texts;
    for (QWidget* w : QApplication::allWidgets())
        if (auto* menu = qobject_cast<QMenu*>(w))
            for (QAction* action : menu->actions()) texts.push_back(action->text().toStdString());
    return texts;
}

QWidget* docked_icon() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0) return w;
    return nullptr;
}

bool start_tray_host(QProcess& trayer) {
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height",
                            "24", "--SetDockType", "true"});
    return trayer.waitForStarted();
}

TEST(TrayHost, AnIconMadeBeforeTheTrayHostShowsTheTextsSetMeanwhile) {
    QtTrayHost host;
    std::vector<std::string> picked;
    TraySpec spec;
    spec.id = "main-tray";
    spec.tooltip = "打开窗口";
    spec.menu = {{"open", "打开窗口", true}, {"quit", "退出", true}};
    spec.icon = square();
    spec.on_menu = [&](const std::string& id) { picked.push_back(id); };
    auto created = host.create(std::move(spec));
    ASSERT_TRUE(created.ok()) << created.error();
    TrayIcon* icon = created.value();
    EXPECT_FALSE(icon->shown_in_tray());
    EXPECT_EQ(docked_icon(), nullptr);
    ASSERT_TRUE(icon->set_menu({{"open", "Open window", true}, {"quit", "Quit", true}}).ok());
    ASSERT_TRUE(icon->set_tooltip("Open window").ok());

    QProcess trayer;
    ASSERT_TRUE(start_tray_host(trayer));
    ASSERT_TRUE(spin_until([&] { return icon->shown_in_tray(); })) << "no icon once the tray host ran";
    ASSERT_TRUE(spin_until([] { return docked_icon() != nullptr; }));
    EXPECT_EQ(docked_icon()->toolTip().toStdString(), "Open window");
    EXPECT_EQ(menu_texts(), (std::vector<std::string>{"Open window", "Quit"}));
    for (QWidget* w : QApplication::allWidgets())
        if (auto* menu = qobject_cast<QMenu*>(w)) menu->actions().at(0)->trigger();
    EXPECT_EQ(picked, std::vector<std::string>{"open"});

    // With the host running, a further icon is shown as it is made.
    TraySpec later;
    later.id = "later";
    later.icon = square();
    auto second = host.create(std::move(later));
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second.value()->shown_in_tray());

    host.clear();
    trayer.terminate();
    trayer.waitForFinished();
}

// A left button pressed and released on the centre of `window`; whether the
// press alone, and then the release, reached the icon's handler.
std::pair<std::size_t, std::size_t> left_click(QWidget* window, const std::vector<TrayIconEvent>& seen) {
    const QPointF centre(window->width() / 2.0, window->height() / 2.0);
    const QPointF global = window->mapToGlobal(centre);
    QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &press);
    const std::size_t after_press = seen.size();
    QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(window, &release);
    return {after_press, seen.size()};
}

TEST(TrayHost, AnIconFollowsItsHostAwayAndBackAndAClickCountsOnItsReleaseEachTime) {
    QtTrayHost host;
    std::vector<TrayIconEvent> seen;
    TraySpec spec;
    spec.id = "main-tray";
    spec.icon = square();
    spec.menu_on_left_click = false;
    spec.on_icon = [&](const TrayIconEvent& event) { seen.push_back(event); };
    auto created = host.create(std::move(spec));
    ASSERT_TRUE(created.ok()) << created.error();
    TrayIcon* icon = created.value();

    for (const char* round : {"the first host", "a host that came back"}) {
        SCOPED_TRACE(round);
        QProcess trayer;
        ASSERT_TRUE(start_tray_host(trayer));
        ASSERT_TRUE(spin_until([&] { return icon->shown_in_tray() && docked_icon() != nullptr; }));
        seen.clear();
        const auto [after_press, after_release] = left_click(docked_icon(), seen);
        EXPECT_EQ(after_press, 0u) << "the press alone counted as the click";
        ASSERT_EQ(after_release, 1u);
        EXPECT_EQ(seen[0].kind, TrayIconEventKind::Click);
        EXPECT_EQ(seen[0].button, MouseButton::Left);
        EXPECT_EQ(seen[0].state, ButtonState::Up);

        trayer.terminate();
        trayer.waitForFinished();
        EXPECT_TRUE(spin_until([&] { return !icon->shown_in_tray(); })) << "still in a tray with no host";
        EXPECT_TRUE(spin_until([] { return docked_icon() == nullptr; }));
    }
    host.clear();
}

}  // namespace
}  // namespace cvn::platform::qt

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
