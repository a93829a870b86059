#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "audio/pulse/record_drain.h"

namespace cvn::audio::pulse {
namespace {

// A record buffer as the server library hands it out: fragments of data and
// holes, each released by a drop before the next peek.
struct FakeRecordBuffer {
    std::deque<std::vector<std::uint8_t>> data;  // empty vector with a size: see holes
    std::deque<std::size_t> holes;               // for each entry of `data` that is a hole: its size, else 0
    bool fail_after = false;
    int drops = 0;
    bool peeked = false;

    void add(std::vector<std::uint8_t> bytes) {
        data.push_back(std::move(bytes));
        holes.push_back(0);
    }
    void add_hole(std::size_t bytes) {
        data.emplace_back();
        holes.push_back(bytes);
    }
    bool peek(RecordFragment& f) {
        EXPECT_FALSE(peeked) << "peeked again without a drop";
        if (data.empty()) {
            f = {};
            return !fail_after;
        }
        f = holes.front() ? RecordFragment{nullptr, holes.front()} : RecordFragment{data.front().data(), data.front().size()};
        peeked = true;
        return true;
    }
    void drop() {
        EXPECT_TRUE(peeked) << "dropped without a fragment";
        peeked = false;
        ++drops;
        data.pop_front();
        holes.pop_front();
    }
};

std::vector<std::uint8_t> drain(FakeRecordBuffer& buffer, std::uint8_t silence, std::vector<std::size_t>* sizes = nullptr) {
    std::vector<std::uint8_t> out, scratch;
    drain_record_stream([&](RecordFragment& f) { return buffer.peek(f); }, [&] { buffer.drop(); }, silence, scratch,
                        [&](const void* p, std::size_t n) {
                            const auto* b = static_cast<const std::uint8_t*>(p);
                            out.insert(out.end(), b, b + n);
                            if (sizes) sizes->push_back(n);
                        });
    return out;
}

// A hole keeps its length as silence, in place, so the source's timeline is
// not shortened against the other source's.
TEST(RecordDrain, HolesBecomeSilenceOfTheirLength) {
    struct Case {
        std::string name;
        std::uint8_t silence;
    };
    for (const Case& c : {Case{"signed and float samples", 0x00}, Case{"unsigned 8-bit samples", 0x80}}) {
        SCOPED_TRACE(c.name);
        FakeRecordBuffer buffer;
        buffer.add_hole(3);
        buffer.add({1, 2, 3, 4});
        buffer.add_hole(6);
        buffer.add({5, 6});
        std::vector<std::size_t> sizes;
        const auto out = drain(buffer, c.silence, &sizes);
        const std::uint8_t z = c.silence;
        EXPECT_EQ(out, (std::vector<std::uint8_t>{z, z, z, 1, 2, 3, 4, z, z, z, z, z, z, 5, 6}));
        EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 4, 6, 2}));
        EXPECT_EQ(buffer.drops, 4);
    }
}

// An empty buffer ends the drain without a drop; a failing peek ends it too.
TEST(RecordDrain, StopsAtAnEmptyOrFailingBuffer) {
    FakeRecordBuffer empty;
    EXPECT_TRUE(drain(empty, 0).empty());
    EXPECT_EQ(empty.drops, 0);

    FakeRecordBuffer failing;
    failing.fail_after = true;
    failing.add({9});
    EXPECT_EQ(drain(failing, 0), (std::vector<std::uint8_t>{9}));
    EXPECT_EQ(failing.drops, 1);
}

}  // namespace
}  // namespace cvn::audio::pulse
