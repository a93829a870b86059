// Tray icons on QSystemTrayIcon with a QMenu. Main thread only. An icon made
// while the desktop has no tray host waits, with its menu and tooltip, and is
// shown once one appears; the host is followed for the whole run
// (TrayHostWatch), so an icon whose host went away reports that it is not in
// a tray until a host comes back. On an XEmbed tray a left click counts on
// its release, also on the windows Qt makes anew when a host comes back
// (TrayWindows).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/tray.h"

namespace cvn::platform::qt {

class TrayHostWatch;
class TrayWindows;

class QtTrayHost : public TrayHost {
public:
    QtTrayHost();
    ~QtTrayHost() override;
    Result<TrayIcon*> create(TraySpec spec) override;
    TrayIcon* get(const std::string& id) override;
    void clear();

private:
    bool host_changed(bool present);

    std::map<std::string, std::unique_ptr<TrayIcon>> icons_;
    std::unique_ptr<TrayHostWatch> watch_;
    std::unique_ptr<TrayWindows> windows_;
    bool in_tray_ = false;  // the icons are made and a host shows them
    bool made_ = false;     // Qt's icons exist (made once a host was first seen)
};

}  // namespace cvn::platform::qt
