// The desktop portal's file chooser as the file dialogs use it, against a
// stand-in portal on a private session bus (run under dbus-run-session): what
// is asked of it, and what its answers become; and that the shutdown ends a
// wait for a portal that does not answer. Plus the filter patterns both
// kinds of dialog get.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include "platform/qt/file_dialogs_qt.h"
#include "platform/qt/portal/portal_file_chooser.h"
#include "platform/qt/portal/portal_screen_cast.h"
#include "tests/platform_dialogs/file_chooser_stand_in.h"

namespace cvn::platform::qt {
namespace {

const QString SERVICE = test::PORTAL_SERVICE;
const QString OBJECT = test::PORTAL_OBJECT;

// a(sa(us)) as text: "name: 0 *.md, 0 *.txt; ...".
QString filters_text(const QVariant& value) {
    const QDBusArgument arg = value.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("a(sa(us))")) return "signature " + arg.currentSignature();
    QStringList filters;
    arg.beginArray();
    while (!arg.atEnd()) {
        QString name;
        QStringList rules;
        arg.beginStructure();
        arg >> name;
        arg.beginArray();
        while (!arg.atEnd()) {
            uint type = 0;
            QString pattern;
            arg.beginStructure();
            arg >> type >> pattern;
            arg.endStructure();
            rules << QString::number(type) + " " + pattern;
        }
        arg.endArray();
        arg.endStructure();
        filters << name + ": " + rules.join(", ");
    }
    arg.endArray();
    return filters.join("; ");
}

class Portal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
        bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "portal"));
        ASSERT_TRUE(bus->registerVirtualObject(OBJECT, &portal));
        ASSERT_TRUE(bus->registerService(SERVICE));
    }
    void TearDown() override {
        bus->unregisterService(SERVICE);
        bus->unregisterObject(OBJECT);
        QDBusConnection::disconnectFromBus("portal");
    }

    // Runs `ask` on a thread of its own while the main thread serves the
    // portal, calls `end` once the portal has been asked its version, and
    // returns when `ask` has.
    void end_once_asked(const std::function<void()>& ask, const std::function<void()>& end) {
        std::atomic<bool> done{false};
        std::thread asker([&] {
            ask();
            done = true;
        });
        QEventLoop loop;
        while (portal.version_questions == 0) loop.processEvents(QEventLoop::AllEvents, 10);
        end();
        while (!done) loop.processEvents(QEventLoop::AllEvents, 10);
        asker.join();
    }

    // Asked from a thread of its own, as a pick asks it, while the main
    // thread serves the portal.
    static bool available(bool folder) {
        std::atomic<bool> done{false}, answer{false};
        std::thread asker([&] {
            answer = portal_file_chooser_available(folder, 2000);
            done = true;
        });
        QEventLoop loop;
        while (!done) loop.processEvents(QEventLoop::AllEvents, 10);
        asker.join();
        return answer;
    }

    static std::optional<PickOutcome> open(const PortalPick& pick, std::function<void()> meanwhile = {}) {
        std::optional<PickOutcome> outcome;
        QEventLoop loop;
        QPointer<QObject> request = open_portal_file_chooser(pick, [&](PickOutcome o) {
            outcome.emplace(std::move(o));
            loop.quit();
        });
        if (meanwhile) QTimer::singleShot(100, meanwhile);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(request.isNull()) << "the request object is gone once it has answered";
        return outcome;
    }

    test::FileChooserStandIn portal;
    std::unique_ptr<QDBusConnection> bus;
};

TEST(PortalAbsent, NoPortalOnTheBusMeansNoPortalDialog) {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
    EXPECT_FALSE(portal_file_chooser_available(false, 2000));
    EXPECT_FALSE(portal_file_chooser_available(true, 2000));
}

TEST_F(Portal, FolderPicksNeedVersionThree) {
    EXPECT_TRUE(available(false));
    EXPECT_TRUE(available(true));
    portal.version = 2;
    EXPECT_TRUE(available(false));
    EXPECT_FALSE(available(true));
}

// A portal that keeps the question: the pick's wait for its version ends
// when the application stops (the shutdown), not at the time-out.
TEST_F(Portal, AStopEndsTheWaitForAPortalThatDoesNotAnswer) {
    portal.version_delay_ms.reset();
    std::stop_source stop;
    bool answer = true;
    const auto start = std::chrono::steady_clock::now();
    end_once_asked([&] { answer = portal_file_chooser_available(false, 60000, stop.get_token()); },
                   [&] { stop.request_stop(); });
    EXPECT_FALSE(answer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "waited for the time-out";
    // Raised before the question: it is not asked.
    EXPECT_FALSE(portal_file_chooser_available(false, 60000, stop.get_token()));
    EXPECT_EQ(portal.version_questions, 1);
}

// The same for the screen cast's first questions: closing it (the shutdown
// does) ends a share that waits for the portal's version.
TEST_F(Portal, ClosingTheScreenCastEndsAShareWaitingForThePortal) {
    portal.version_delay_ms.reset();
    PortalScreenCast cast(ScreenCastTimeouts{std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(5)});
    std::string failure;
    const auto start = std::chrono::steady_clock::now();
    end_once_asked(
        [&] {
            auto shared = cast.share();
            failure = shared ? "a share" : shared.error();
        },
        [&] { cast.close(); });
    EXPECT_EQ(failure, "the application is closing");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "waited for the time-out";
}

TEST_F(Portal, FilePickAsksForManyFilesWithTheFilterAndTurnsUrisIntoPaths) {
    portal.results["uris"] = QStringList{"file:///home/u/My%20CV.pdf", "file:///home/u/%E7%AE%80.md",
                                         "sftp://host/notes.md", "file:///home/u/%FF%FE.txt",
                                         "file://server/share/cv.pdf"};
    PortalPick pick;
    pick.parent_window = "x11:4a0001f";
    pick.filters = {{"PDF, MD", {"pdf", "md"}}};
    const auto outcome = open(pick);
    ASSERT_TRUE(outcome && *outcome && outcome->value());
    const auto& picked = *outcome->value();
    ASSERT_EQ(picked.size(), 5u);
    EXPECT_EQ(picked[0].local_path, "/home/u/My CV.pdf");
    EXPECT_EQ(picked[1].local_path, "/home/u/\xE7\xAE\x80.md");
    EXPECT_EQ(picked[2].local_path, std::nullopt) << "no local path: the pick fails";
    EXPECT_EQ(picked[2].location, "sftp://host/notes.md");
    EXPECT_EQ(picked[3].local_path, "/home/u/\xFF\xFE.txt") << "a name that is not UTF-8 keeps its bytes";
    EXPECT_EQ(picked[4].local_path, std::nullopt) << "a file on another host";

    const QList<QVariant> args = portal.call.arguments();
    EXPECT_EQ(args.value(0).toString(), "x11:4a0001f") << "owned by the calling window";
    EXPECT_EQ(args.value(1).toString(), "") << "no title";
    const QVariantMap options = portal.options();
    EXPECT_TRUE(options.value("multiple").toBool());
    EXPECT_FALSE(options.value("directory").toBool());
    EXPECT_FALSE(options.contains("current_folder")) << "no starting folder";
    EXPECT_EQ(filters_text(options.value("filters")), "PDF, MD: 0 *.[pP][dD][fF], 0 *.[mM][dD]");
}

TEST_F(Portal, FolderPickAsksForOneFolder) {
    portal.results["uris"] = QStringList{"file:///home/u/docs"};
    PortalPick pick;
    pick.folder = true;
    const auto outcome = open(pick);
    ASSERT_TRUE(outcome && *outcome && outcome->value());
    ASSERT_EQ(outcome->value()->size(), 1u);
    EXPECT_EQ(outcome->value()->front().local_path, "/home/u/docs");
    EXPECT_EQ(portal.call.arguments().value(0).toString(), "");
    const QVariantMap options = portal.options();
    EXPECT_TRUE(options.value("directory").toBool());
    EXPECT_FALSE(options.value("multiple").toBool());
    EXPECT_FALSE(options.contains("filters"));
}

TEST_F(Portal, CancelIsNoPickAndEveryOtherEndIsAFailure) {
    portal.response = 1;
    auto outcome = open({});
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(outcome->value(), std::nullopt) << "cancelled";

    portal.response = 2;
    outcome = open({});
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);

    portal.refuse = true;
    outcome = open({});
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome) << "OpenFile refused";

    // A portal that goes away while its dialog is open never answers.
    portal.refuse = false;
    portal.response.reset();
    outcome = open({}, [this] { bus->unregisterService(SERVICE); });
    ASSERT_TRUE(outcome) << "the pick did not end";
    EXPECT_FALSE(*outcome);
}

TEST(DialogFilters, PatternsMatchEveryLetterCase) {
    EXPECT_EQ(case_insensitive_pattern("pdf"), "*.[pP][dD][fF]");
    EXPECT_EQ(case_insensitive_pattern("mp3"), "*.[mM][pP]3");
    EXPECT_EQ(qt_name_filter({"PDF, DOCX, TXT, MD, HTML, JSON", {"pdf", "docx", "txt", "md", "html", "json"}}),
              "PDF, DOCX, TXT, MD, HTML, JSON (*.[pP][dD][fF] *.[dD][oO][cC][xX] *.[tT][xX][tT] *.[mM][dD] "
              "*.[hH][tT][mM][lL] *.[jJ][sS][oO][nN])");
}

}  // namespace
}  // namespace cvn::platform::qt
