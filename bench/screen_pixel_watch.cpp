// Watches one pixel of the X screen for the region overlay benchmark
// (bench/region_overlay_bench.mjs): prints "ready" once it has read the
// pixel, then the Unix time in milliseconds and the new colour (0xRRGGBB) at
// every change, reading it about every 2 ms, until its input closes or the
// given number of seconds has passed.
//   build-test/bench/screen_pixel_watch X Y SECONDS
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// 0xRRGGBB of the root window's pixel, or -1 when it cannot be read.
long long read_pixel(xcb_connection_t* c, xcb_window_t root, int x, int y) {
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, std::int16_t(x), std::int16_t(y), 1, 1, ~0u), nullptr);
    if (!reply) return -1;
    long long pixel = -1;
    if (xcb_get_image_data_length(reply) >= 4) {
        std::uint32_t value = 0;
        std::memcpy(&value, xcb_get_image_data(reply), 4);  // 32 bpp BGRX on this server
        pixel = value & 0xffffff;
    }
    std::free(reply);
    return pixel;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s X Y SECONDS\n", argv[0]);
        return 2;
    }
    const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
    const long long until = now_ms() + std::atoll(argv[3]) * 1000;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "no X server\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    long long last = read_pixel(c, root, x, y);
    std::printf("ready %lld 0x%06llx\n", now_ms(), last);
    std::fflush(stdout);
    pollfd input{STDIN_FILENO, POLLIN, 0};
    while (now_ms() < until) {
        if (::poll(&input, 1, 2) > 0) break;  // input closed (or written): done
        const long long pixel = read_pixel(c, root, x, y);
        if (pixel != last) {
            std::printf("%lld 0x%06llx\n", now_ms(), pixel);
            std::fflush(stdout);
            last = pixel;
        }
    }
    xcb_disconnect(c);
    return 0;
}
