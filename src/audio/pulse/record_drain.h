// Draining a PulseAudio record stream, fragment by fragment, as its read
// callback does. A fragment without data is a hole: audio the server never
// delivered (it dropped it on an overrun, or the stream was moved). A hole
// goes on as silence of the same length, so this source's timeline keeps its
// length against the other source's; skipping it would pair every later
// frame with the wrong moment of the other stream.
//
// Kept apart from the server library so that tests can feed it a record
// buffer of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace cvn::audio::pulse {

struct RecordFragment {
    const void* data = nullptr;  // null: a hole of `bytes` bytes
    std::size_t bytes = 0;
};

// `peek` fills in the next fragment (false: the buffer failed); a fragment of
// no bytes means the buffer is empty. `drop` releases the fragment just
// peeked. `deliver` gets the bytes of each fragment in order, holes as
// `silence_byte` (0x80 for unsigned 8-bit samples, else 0), through `scratch`.
inline void drain_record_stream(const std::function<bool(RecordFragment&)>& peek, const std::function<void()>& drop,
                                std::uint8_t silence_byte, std::vector<std::uint8_t>& scratch,
                                const std::function<void(const void*, std::size_t)>& deliver) {
    for (;;) {
        RecordFragment fragment;
        if (!peek(fragment) || fragment.bytes == 0) return;
        if (fragment.data) {
            deliver(fragment.data, fragment.bytes);
        } else {
            scratch.assign(fragment.bytes, silence_byte);
            deliver(scratch.data(), scratch.size());
        }
        drop();
    }
}

}  // namespace cvn::audio::pulse
