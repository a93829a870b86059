// The audio device layer on a PulseAudio server (PipeWire's pulse server too).
// The default input device is the server's default source (a sink's monitor
// does not count as a microphone); the default output device is the default
// sink, captured through its monitor source. Every device opens its own
// connection on its own threaded main loop, and the stream built from it keeps
// that connection: one main loop, one device thread, per stream.
//
// Default formats follow the source's sample spec: u8 "u8", s16 "i16", s32
// "i32", float32 "f32"; s24, s24-in-32, A-law and mu-law are recorded as float
// ("f32"), which the server converts to. The rate is the source's, unless the
// stream resampler would refuse it: then 48 kHz, which the server resamples
// to. Streams record
// in 10 ms fragments with adjusted latency and are never moved by the server:
// a source or sink that goes away, or a server that dies, fails the stream and
// reports one "device not available" error. The loopback stream follows the
// default sink itself: when another sink becomes the default it opens that
// sink's monitor in the same format and drops the old one once the new one is
// ready, or fails the same way. A hole the server reports in a record stream
// is delivered as silence of its length.
#pragma once

#include <memory>

#include "audio/device_layer.h"

namespace cvn::audio {

std::unique_ptr<DeviceHost> make_pulse_device_host();

}  // namespace cvn::audio
