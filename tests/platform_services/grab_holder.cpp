// Another X client that holds a key grab, for the tests of the page's global
// shortcuts: cvn_x11_grab_holder ACCELERATOR grabs it (every lock variant),
// prints "held", and keeps it until its standard input closes.
#include <xcb/xcb.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/linux/x11_key_grabs.h"
#include "platform/qt/services/accelerator.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: cvn_x11_grab_holder ACCELERATOR\n";
        return 2;
    }
    auto accelerator = cvn::platform::parse_accelerator(argv[1]);
    if (!accelerator) {
        std::cerr << accelerator.error() << "\n";
        return 2;
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::cerr << "no X display\n";
        return 1;
    }
    const auto& a = accelerator.value();
    cvn::platform::x11::KeyGrabs grabs(connection);
    auto grabbed = grabs.grab({*cvn::platform::x11::keycode_of(a.key), a.control, a.alt, a.shift});
    if (!grabbed) {
        std::cerr << grabbed.error() << "\n";
        return 1;
    }
    std::cout << "held" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
