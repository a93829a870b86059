// The scripts the host puts into every page of the application: the bridge
// (window.__CVN_HOST__ over the web channel) and the link interception of the
// URL opener. Both run at document creation, in the page's own world, in the
// main frame only.
#pragma once

#include <string>

namespace cvn::platform::qt {

// qwebchannel.js followed by the bridge, wrapped in one function so that
// nothing but window.__CVN_HOST__ becomes visible to the page. `label` is the
// window's label as the page sees it.
std::string bridge_script(const std::string& webchannel_js, const std::string& label);

// Opens http, https, mailto and tel links with target "_blank" (or clicked
// with Ctrl or Shift held) through "plugin:opener|open_url".
std::string link_interception_script();

}  // namespace cvn::platform::qt
