// Tray icons on QSystemTrayIcon with a QMenu. Main thread only. An icon made
// while the desktop has no tray host waits, with its menu and tooltip, and is
// shown once one appears (TrayHostWatch looks for it on the event loop).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/tray.h"

namespace cvn::platform::qt {

class TrayHostWatch;

class QtTrayHost : public TrayHost {
public:
    QtTrayHost();
    ~QtTrayHost() override;
    Result<TrayIcon*> create(TraySpec spec) override;
    TrayIcon* get(const std::string& id) override;
    void clear();

private:
    void host_appeared();

    std::map<std::string, std::unique_ptr<TrayIcon>> icons_;
    std::unique_ptr<TrayHostWatch> watch_;  // stopped once a tray host is seen
    bool host_seen_ = false;
};

}  // namespace cvn::platform::qt
