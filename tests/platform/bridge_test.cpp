// The bridge's thread-facing parts: channel order from many threads, drops
// after the page's document changed, and the parsing of one call.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/qt/bridge/bridge_host.h"
#include "platform/qt/bridge/document_link.h"

using namespace cvn;
using namespace cvn::platform;
using namespace cvn::platform::qt;

namespace {

// One delivery as the channel's callback saw it: the channel id, the message's per-channel index
// and its JSON text.
struct Received {
    std::uint64_t channel, index;
    std::string json;
};

// Runs the Qt event loop in slices of up to 10 ms until done() holds or 5 seconds have passed;
// deliveries happen only while this thread processes its posted events.
void pump_until(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

TEST(Channel, ManyThreadsDeliverInSendOrderWithConsecutiveIndices) {
    QObject target;
    auto link = std::make_shared<DocumentLink>(&target);
    std::vector<Received> got;  // main thread only
    // The channel is bound to the link's generation at creation, which is what lets a later
    // document change close it.
    auto channel = std::make_shared<DocumentChannel>(
        link, link->generation(), 7,
        [&](std::uint64_t id, std::uint64_t index, const std::string& json) { got.push_back({id, index, json}); });

    constexpr int THREADS = 6, EACH = 400;
    // Because the lock is held across both the send and the push, the order of sent is exactly the
    // order in which the sends reached the channel.
    std::mutex order;  // makes the global send order observable
    std::vector<std::string> sent;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t]() {
            for (int n = 0; n < EACH; ++n) {
                std::lock_guard<std::mutex> lock(order);
                const std::string text = OrderedJson{{"t", t}, {"n", n}}.dump();
                ASSERT_TRUE(channel->send_json_text(text));
                sent.push_back(text);
            }
        });
    for (auto& t : threads) t.join();
    // Delivery runs on the main thread's event loop, so the test pumps until all 6 × 400 = 2400
    // messages have come back.
    pump_until([&] { return got.size() == sent.size(); });

    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].channel, 7u);
        // Indices count from 0 in global send order across all threads, so the i-th delivery must
        // carry index i and the i-th sent text.
        EXPECT_EQ(got[i].index, i);
        EXPECT_EQ(got[i].json, sent[i]);
    }
}

TEST(Channel, NewDocumentOrDetachEndsTheChannelAndDropsQueuedMessages) {
    // Both ways of ending a document are checked, each with a fresh target, link and channel.
    for (bool detach : {false, true}) {
        QObject target;
        auto link = std::make_shared<DocumentLink>(&target);
        int delivered = 0;
        DocumentChannel channel(link, link->generation(), 1,
                              [&](std::uint64_t, std::uint64_t, const std::string&) { ++delivered; });
        ASSERT_TRUE(channel.send_json_text("1"));  // queued, not yet delivered
        if (detach)
            link->detach();
        else
            link->begin_document();
        // Once the link has moved on, send refuses, which the caller sees as false.
        EXPECT_FALSE(channel.send_json_text("2"));
        EXPECT_FALSE(channel.send_json_text("3"));  // stays closed
        // Runs the loop so the queued "1" would be delivered now if the channel had not dropped
        // it.
        QCoreApplication::processEvents();
        EXPECT_EQ(delivered, 0) << "a message of the old document reached the new one";
    }
}

// A non-empty args text must parse to a JSON object, and then bytes is ignored; only with empty
// args is bytes decoded as base64, where an empty string gives an empty payload and not an error.
TEST(BridgeCall, ArgumentsParseToAnObjectOrABytesPayload) {
    struct Case {
        const char* args;
        const char* bytes;
        bool ok;
        const char* error_or_empty;
    } cases[] = {
        {"{\"a\":1}", "", true, ""},
        {"{}", "ignored", true, ""},
        {"", "AAEC/w==", true, ""},
        {"", "", true, ""},  // an empty byte body
        {"[1,2]", "", false, "invalid arguments for command c: expected a JSON object"},
        {"null", "", false, "invalid arguments for command c: expected a JSON object"},
        {"{\"a\":", "", false, "invalid arguments for command c: not valid JSON"},
        {"", "!!notbase64", false, "invalid bytes payload for command c"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_call_arguments("c", c.args, c.bytes);
        ASSERT_EQ(parsed.ok(), c.ok) << c.args << " / " << c.bytes;
        if (!c.ok) {
            EXPECT_EQ(parsed.error(), c.error_or_empty);
            continue;
        }
        const CommandCall& call = parsed.value();
        // Empty args is the case that selects the bytes payload.
        if (std::string(c.args).empty()) {
            ASSERT_TRUE(call.bytes_payload.has_value());
        } else {
            EXPECT_FALSE(call.bytes_payload.has_value());
            EXPECT_TRUE(call.args.is_object());
            // args_text keeps the arguments exactly as they were received, next to the parsed
            // object.
            EXPECT_EQ(call.args_text, c.args);
        }
    }
    auto bytes = parse_call_arguments("c", "", "AAEC/w==");
    // "AAEC/w==" must decode to the four bytes 0, 1, 2 and 255.
    EXPECT_EQ(*bytes.value().bytes_payload, (Bytes{0, 1, 2, 255}));
}
