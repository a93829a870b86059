// The tray on a desktop whose tray host starts after the application (run
// under tests/support/with-x.sh without one): the icon waits with the menu
// and tooltip set meanwhile, and shows them once trayer runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QProcess>
#include <QWidget>

#include <string>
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
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height",
                            "24", "--SetDockType", "true"});
    ASSERT_TRUE(trayer.waitForStarted());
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

}  // namespace
}  // namespace cvn::platform::qt

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
