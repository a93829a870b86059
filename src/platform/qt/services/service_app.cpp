// Group "app": facts about the application.
#include "platform/qt/services/services.h"

namespace cvn::platform::qt {
namespace {

// Answers the "app" group's commands from the product data in the host's context and from fixed
// values. Unknown commands return false so the caller can route them elsewhere.
class AppService : public PlatformService {
public:
    explicit AppService(ServiceHost& host) : host_(host) {}
    std::string group() const override { return "app"; }
    bool handle(const std::string& command, const CommandCall& call) override {
        const auto& product = host_.context().product;
        if (command == "version") return call.respond(Answer::value(product.version)), true;
        if (command == "name") return call.respond(Answer::value(product.name)), true;
        if (command == "identifier") return call.respond(Answer::value(product.identifier)), true;
        if (command == "framework_version") return call.respond(Answer::value(FRAMEWORK_VERSION)), true;
        // bundle_type always answers null.
        if (command == "bundle_type") return call.respond(Answer::null()), true;
        if (command == "supports_multiple_windows") return call.respond(Answer::value(true)), true;
        // Listener registration and removal are acknowledged with null and nothing is stored.
        if (command == "register_listener" || command == "remove_listener") return call.respond(Answer::null()), true;
        return false;
    }

private:
    ServiceHost& host_;
};

}  // namespace

std::unique_ptr<PlatformService> make_app_service(ServiceHost& host) { return std::make_unique<AppService>(host); }

}  // namespace cvn::platform::qt
