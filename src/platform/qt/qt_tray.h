// Tray icons on QSystemTrayIcon with a QMenu. Main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/tray.h"

namespace cvn::platform::qt {

class QtTrayHost : public TrayHost {
public:
    QtTrayHost();
    ~QtTrayHost() override;
    Result<TrayIcon*> create(TraySpec spec) override;
    TrayIcon* get(const std::string& id) override;
    void clear();

private:
    std::map<std::string, std::unique_ptr<TrayIcon>> icons_;
};

}  // namespace cvn::platform::qt
