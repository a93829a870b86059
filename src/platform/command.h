// A command call from the page, and its one answer.
//
// The bridge builds a CommandCall for every message the page sends with
// invoke(name, args). The calling window's label comes from the web view the
// message arrived on, never from the page's JSON. Every call is answered
// exactly once: with a JSON value, with raw bytes (an ArrayBuffer on the page)
// or with one error string.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/channel.h"
#include "platform/json.h"

namespace cvn::platform {

using Bytes = std::vector<std::uint8_t>;

class Answer {
public:
    enum class Kind { Value, Bytes, Error };

    static Answer value(OrderedJson v) { return Answer(Kind::Value, std::move(v), {}, {}); }
    static Answer null() { return value(nullptr); }
    static Answer bytes(Bytes b) { return Answer(Kind::Bytes, nullptr, std::move(b), {}); }
    static Answer error(std::string text) { return Answer(Kind::Error, nullptr, {}, std::move(text)); }

    Kind kind() const { return kind_; }
    bool is_error() const { return kind_ == Kind::Error; }
    const OrderedJson& json() const { return value_; }
    const Bytes& raw() const { return bytes_; }
    const std::string& error_text() const { return error_; }

private:
    Answer(Kind k, OrderedJson v, Bytes b, std::string e)
        : kind_(k), value_(std::move(v)), bytes_(std::move(b)), error_(std::move(e)) {}
    Kind kind_;
    OrderedJson value_;
    Bytes bytes_;
    std::string error_;
};

// Delivers the answer of one call. Thread-safe; the first respond() wins and
// later ones are ignored (and reported as false), so a call can never be
// answered twice.
class Responder {
public:
    using Deliver = std::function<void(Answer)>;
    explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    bool respond(Answer answer) {
        if (answered_.exchange(true)) return false;
        if (deliver_) deliver_(std::move(answer));
        deliver_ = nullptr;
        return true;
    }
    bool answered() const { return answered_.load(); }

private:
    std::atomic<bool> answered_{false};
    Deliver deliver_;
};

// Resolves a channel reference found in the arguments (the JSON form the
// page's Channel object serialises to) into a live channel to that page.
using ChannelResolver = std::function<ChannelPtr(const Json& reference)>;

struct CommandCall {
    std::string name;
    // The arguments object. Unused when `bytes_payload` is set.
    Json args = Json::object();
    // Set when the page sent a raw byte body instead of a JSON object.
    std::optional<Bytes> bytes_payload;
    // The arguments object as the page sent it (JSON text), when the bridge
    // has it. Readers that refuse a repeated key (rectangle objects) look
    // here, because `args` keeps only the last of two equal keys.
    std::string args_text;
    // Label of the window whose web view sent the call.
    std::string window_label;
    // The page document of that window that sent it; each load of a page in
    // the window (a reload, a crash and its reload) is a new document.
    std::uint64_t document = 0;
    std::shared_ptr<Responder> responder;
    ChannelResolver resolve_channel;

    bool respond(Answer answer) const { return responder && responder->respond(std::move(answer)); }
};

// Key under which the page's Channel object serialises its id:
// {"__cvnChannel": 7}. Shared by the bridge script and the argument readers.
inline constexpr const char* CHANNEL_REFERENCE_KEY = "__cvnChannel";

}  // namespace cvn::platform
