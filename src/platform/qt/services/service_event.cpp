// Group "event": page events. A web view receives only the events its
// current document listens to.
#include <cctype>

#include "platform/qt/services/services.h"

namespace cvn::platform::qt {
namespace {

// Event names: letters, digits and "-", "/", ":", "_"; never empty.
bool valid_event_name(const std::string& name) {
    // An empty name is refused before the character loop.
    if (name.empty()) return false;
    // Reading each byte as unsigned char keeps std::isalnum's argument in range for bytes above
    // 0x7f.
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}

class EventService : public PlatformService {
public:
    explicit EventService(ServiceHost& host) : host_(host) {}
    std::string group() const override { return "event"; }
    bool handle(const std::string& command, const CommandCall& call) override {
        // Other commands return false so the caller can try elsewhere. Past this point every path
        // answers the call and returns true.
        if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") return false;
        ServiceArgs args(command, call);
        std::optional<std::string> target;
        // For emit_to, target is read before event, so a call that lacks both is refused naming
        // target.
        if (command == "emit_to") {
            target = args.string("target");
            if (!target) return true;
        }
        auto event = args.string("event");
        if (!event) return true;
        if (!valid_event_name(*event)) {
            call.respond(Answer::error("invalid event name: " + *event));
            return true;
        }
        if (command == "listen" || command == "unlisten") {
            // Listening is recorded per window label and event name: listen turns it on, unlisten
            // turns it off.
            host_.set_listening(call.window_label, *event, command == "listen");
        } else {
            // An absent payload reaches the host as JSON null. target is null for emit, and points
            // into the local optional only for the duration of this call.
            host_.send_event(*event, args.any("payload"), target ? &*target : nullptr);
        }
        call.respond(Answer::null());
        return true;
    }

private:
    ServiceHost& host_;
};

}  // namespace

std::unique_ptr<PlatformService> make_event_service(ServiceHost& host) { return std::make_unique<EventService>(host); }

}  // namespace cvn::platform::qt
