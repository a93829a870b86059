// Channel: an ordered message channel from the back end to one page callback.
// The page creates it and passes it as a command argument; the back end may
// send on it from any thread, and the page receives the messages in the order
// of the send() calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/json.h"

namespace cvn::platform {

class Channel {
public:
    virtual ~Channel() = default;
    // The id the page gave the channel.
    virtual std::uint64_t id() const = 0;
    // Queues one message, already written as JSON text, for the page. Returns
    // false once the page side is gone (web view destroyed or reloaded); the
    // message is then dropped. Senders that own their exact wire form (the
    // capture messages) write the text themselves.
    virtual bool send_json_text(std::string json_text) = 0;

    bool send(const OrderedJson& message) { return send_json_text(message.dump()); }
};

using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace cvn::platform
