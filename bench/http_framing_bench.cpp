// The sign-in client's cost of framing: CPU time of the calling thread to
// read a body of just under 1 MiB from a loopback server, framed by a
// Content-Length and as one-byte chunks (the best of three runs each, after
// one that warms the socket layer up). A ratio near 1 means the chunks cost
// little beyond their bytes; one that grows with the body means a search
// that is not bounded by its line.
#include <time.h>

#include <cstdio>
#include <string>

#include <QCoreApplication>

#include "platform/http_client.h"
#include "tests/auth/loopback_server.h"

using namespace cvn;

namespace {

constexpr std::size_t BODY_BYTES = (1u << 20) - 64;

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The client's CPU time for one answer, or a negative value when it failed.
double read_ms(const std::string& answer) {
    test::LoopbackServer server([&](const test::Recorded&) { return test::Reply::raw(answer, false); });
    platform::HttpClientOptions options;
    options.max_body_bytes = 1u << 20;
    auto client = platform::make_http_client(options);
    if (!client) return -1;
    platform::HttpRequest request{server.origin() + "/", {}, std::nullopt};
    const double start = thread_cpu_ms();
    const auto reply = client.value()->post(request, nullptr);
    const double spent = thread_cpu_ms() - start;
    if (!reply || !reply.value().body || reply.value().body->size() != BODY_BYTES) {
        std::fprintf(stderr, "failed: %s\n", reply ? "wrong body" : reply.error().c_str());
        return -1;
    }
    return spent;
}

std::string one_byte_chunks() {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    out.reserve(BODY_BYTES * 6 + 64);
    for (std::size_t i = 0; i < BODY_BYTES; ++i) out += "1\r\nx\r\n";
    return out + "0\r\n\r\n";
}

double best_of_three(const std::string& answer) {
    double best = -1;
    for (int i = 0; i < 3; ++i) {
        const double ms = read_ms(answer);
        if (ms < 0) return -1;
        if (best < 0 || ms < best) best = ms;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string length = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BODY_BYTES) + "\r\n\r\n" +
                               std::string(BODY_BYTES, 'x');
    if (read_ms(length) < 0) return 1;
    const double by_length = best_of_three(length);
    const double by_chunks = best_of_three(one_byte_chunks());
    if (by_length < 0 || by_chunks < 0) return 1;
    std::printf("content_length_cpu_ms %.1f\none_byte_chunks_cpu_ms %.1f\n", by_length, by_chunks);
    std::printf("ratio one_byte_chunks/content_length %.1f\n", by_chunks / by_length);
    return 0;
}
