// Group "resources": close {rid} -> null drops a handle of the page (see
// resource_table.h); an rid the page does not hold is an error.
#include "platform/qt/services/resource_table.h"
#include "platform/qt/services/services.h"

namespace cvn::platform::qt {
namespace {

class ResourcesService final : public PlatformService {
public:
    explicit ResourcesService(ServiceHost& host) : host_(host) {}
    std::string group() const override { return "resources"; }
    bool handle(const std::string& command, const CommandCall& call) override {
        if (command != "close") return false;
        ServiceArgs args("close", call);
        auto rid = args.integer("rid", 0, INT64_MAX, "a resource id");
        if (!rid) return true;
        if (!host_.resources().close(*rid, call.window_label, call.document))
            return call.respond(Answer::error("invalid resource id " + std::to_string(*rid))), true;
        call.respond(Answer::null());
        return true;
    }

private:
    ServiceHost& host_;
};

}  // namespace

std::unique_ptr<PlatformService> make_resources_service(ServiceHost& host) {
    return std::make_unique<ResourcesService>(host);
}

}  // namespace cvn::platform::qt
