/*
 * Writes the capture events as compact JSON by hand, key by key in a fixed order, and encodes a
 * frame's samples as 16-bit PCM in base64 straight into a pre-sized string. serialize_audio_event
 * visits the event variant with Writer, which appends each field through the small helpers below.
 * send_audio_event sends that text over the channel, and send_pcm_event and send_failure_event
 * build the event first. Exceptions from building, serializing or sending are caught at these
 * entry points, so a failed message is dropped and reported at most as false.
 */
#include "audio/capture_events.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>

#include "platform/base64.h"
#include "platform/json.h"

namespace cvn::audio {

namespace {

// Dumping a one-string Json value gives a quoted, escaped JSON string, so texts that come from
// devices cannot break the message's syntax.
void append_json_string(std::string& out, std::string_view text) {
    // Invalid UTF-8 (a device text in a legacy encoding) is replaced rather
    // than losing the whole message.
    out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class Int>
void append_integer(std::string& out, Int value) {
    // 24 bytes hold any 64-bit integer in decimal: the widest, 18446744073709551615, has 20
    // digits.
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

void append_key(std::string& out, std::string_view key) {
    // The leading comma is right for every key because each object opens with "kind" before any
    // key is appended.
    out += ",\"";
    out += key;
    out += "\":";
}

// Each overload writes one event kind. Field names differ per kind (camelCase for pcm, snake_case
// for ready and level) and must stay exactly as the page reads them.
struct Writer {
    std::string& out;

    void operator()(const ReadyEvent& e) const {
        out += "{\"kind\":\"ready\"";
        append_key(out, "processing_mode");
        append_json_string(out, e.processing_mode);
        append_key(out, "frame_duration_ms");
        append_integer(out, e.frame_duration_ms);
        out += '}';
    }
    void operator()(const PcmEvent& e) const {
        out += "{\"kind\":\"pcm\"";
        append_key(out, "sessionId");
        append_json_string(out, e.session_id);
        append_key(out, "source");
        append_json_string(out, serialize_audio_source(e.source));
        append_key(out, "seq");
        append_integer(out, e.seq);
        append_key(out, "captureTime");
        append_integer(out, e.capture_time);
        append_key(out, "sampleRate");
        append_integer(out, e.sample_rate);
        append_key(out, "samplesBase64");
        out += '"';
        out += e.samples_base64;  // base64 alphabet needs no escaping
        out += '"';
        out += '}';
    }
    void operator()(const LevelEvent& e) const {
        out += "{\"kind\":\"level\"";
        append_key(out, "source");
        append_json_string(out, serialize_audio_source(e.source));
        append_key(out, "rms");
        // Not quoted, because format_float returns either a number or the bare JSON token null.
        out += format_float(e.rms);
        append_key(out, "resampled_rms");
        out += format_float(e.resampled_rms);
        append_key(out, "sent_rms");
        out += format_float(e.sent_rms);
        append_key(out, "capture_time");
        append_integer(out, e.capture_time);
        append_key(out, "sent_frames");
        append_integer(out, e.sent_frames);
        out += '}';
    }
    void operator()(const FailureEvent& e) const {
        out += "{\"kind\":\"failure\"";
        append_key(out, "category");
        append_json_string(out, e.category);
        append_key(out, "message");
        append_json_string(out, e.message);
        out += '}';
    }
    void operator()(const StoppedEvent&) const { out += "{\"kind\":\"stopped\"}"; }
};


// Clamps to -1..1 and scales by 32767, so both ends map to ±32767 and -32768 never comes out. For
// example, 0.5 gives 16383.5, truncated to 16383, and NaN becomes silence.
std::int16_t to_pcm16(float x) {
    if (std::isnan(x)) return 0;
    if (x > 1.0f) x = 1.0f;
    if (x < -1.0f) x = -1.0f;
    float scaled = x * 32767.0f;
    if (scaled > 32767.0f) scaled = 32767.0f;
    if (scaled < -32768.0f) scaled = -32768.0f;
    return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

}  // namespace

std::string_view serialize_audio_source(AudioSource source) {
    return source == AudioSource::System ? "system" : "microphone";
}

Result<std::string> serialize_audio_event(const AudioEvent& event) {
    try {
        std::string out;
        // The reserve sizes are only an estimate: a pcm message carries a base64 frame, while the
        // other kinds are short.
        out.reserve(std::holds_alternative<PcmEvent>(event) ? 1000 : 128);
        std::visit(Writer{out}, event);
        return out;
    } catch (const std::exception& e) {
        return fail(std::string("cannot serialize audio event: ") + e.what());
    }
}

std::string format_float(float value) {
    if (!std::isfinite(value)) return "null";
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

std::string encode_pcm_base64(std::span<const float> samples) {
    // Runs for every frame of both sources: fill a pre-sized string directly.
    const std::size_t byte_count = samples.size() * 2;
    // There are four characters per started group of three bytes, all preset to "=". One sample is
    // 2 bytes, giving (2+2)/3*4 = 4 characters, the last staying "="; three samples are 6 bytes,
    // giving exactly 8 with no padding.
    std::string out((byte_count + 2) / 3 * 4, '=');
    char* dst = out.data();
    std::uint32_t group = 0;
    int filled = 0;  // bytes in `group`
    for (const float x : samples) {
        const auto v = static_cast<std::uint16_t>(to_pcm16(x));
        // The low byte goes first, so the stream is little-endian. The cast to uint16_t keeps a
        // negative sample's bits: -1 becomes 0xFFFF.
        for (const std::uint32_t byte : {std::uint32_t(v & 0xFFu), std::uint32_t(v >> 8)}) {
            group = (group << 8) | byte;
            if (++filled == 3) {
                dst[0] = BASE64_ALPHABET[(group >> 18) & 63];
                dst[1] = BASE64_ALPHABET[(group >> 12) & 63];
                dst[2] = BASE64_ALPHABET[(group >> 6) & 63];
                dst[3] = BASE64_ALPHABET[group & 63];
                dst += 4;
                group = 0;
                filled = 0;
            }
        }
    }
    if (filled > 0) {  // one or two bytes left: the rest of the group stays "="
        // The shift zero-fills the missing bytes. With one byte left it moves up 16 bits and two
        // characters are written, leaving "=="; with two bytes left it moves up 8 and three are
        // written, leaving one "=".
        group <<= 8 * (3 - filled);
        dst[0] = BASE64_ALPHABET[(group >> 18) & 63];
        dst[1] = BASE64_ALPHABET[(group >> 12) & 63];
        if (filled == 2) dst[2] = BASE64_ALPHABET[(group >> 6) & 63];
    }
    return out;
}

bool send_audio_event(platform::Channel& channel, const AudioEvent& event) {
    auto text = serialize_audio_event(event);
    if (!text) return false;
    try {
        return channel.send_json_text(std::move(text).value());
    } catch (...) {
        return false;  // a broken page side never stops the sender
    }
}

// sample_rate is never set here, so every pcm message reports PCM_SAMPLE_RATE from the PcmEvent
// default.
void send_pcm_event(platform::Channel& channel, std::string_view session_id, AudioSource source,
                    std::uint64_t seq, std::uint64_t capture_time, std::span<const float> samples) {
    try {
        PcmEvent pcm;
        pcm.session_id = std::string(session_id);
        pcm.source = source;
        pcm.seq = seq;
        pcm.capture_time = capture_time;
        pcm.samples_base64 = encode_pcm_base64(samples);
        send_audio_event(channel, AudioEvent{std::move(pcm)});
    } catch (...) {
        // dropped, like any message that cannot be sent
    }
}

void send_failure_event(platform::Channel& channel, std::string_view category, std::string_view message) {
    try {
        send_audio_event(channel, AudioEvent{FailureEvent{std::string(category), std::string(message)}});
    } catch (...) {
    }
}

}  // namespace cvn::audio
