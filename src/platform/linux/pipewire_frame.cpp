#include "platform/linux/pipewire_frame.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

namespace cvn::platform::pipewire {
namespace {

// Where red, green and blue sit in a pixel of each layout we take.
struct Layout {
    std::uint32_t format;
    int bytes;
    int r, g, b;
};

constexpr Layout LAYOUTS[] = {
    {SPA_VIDEO_FORMAT_BGRx, 4, 2, 1, 0}, {SPA_VIDEO_FORMAT_BGRA, 4, 2, 1, 0}, {SPA_VIDEO_FORMAT_RGBx, 4, 0, 1, 2},
    {SPA_VIDEO_FORMAT_RGBA, 4, 0, 1, 2}, {SPA_VIDEO_FORMAT_xRGB, 4, 1, 2, 3}, {SPA_VIDEO_FORMAT_ARGB, 4, 1, 2, 3},
    {SPA_VIDEO_FORMAT_xBGR, 4, 3, 2, 1}, {SPA_VIDEO_FORMAT_ABGR, 4, 3, 2, 1}, {SPA_VIDEO_FORMAT_RGB, 3, 0, 1, 2},
    {SPA_VIDEO_FORMAT_BGR, 3, 2, 1, 0},
};

const Layout* layout_of(std::uint32_t format) {
    for (const Layout& l : LAYOUTS)
        if (l.format == format) return &l;
    return nullptr;
}

struct Capture {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook stream_listener{};
    spa_hook core_listener{};
    std::optional<spa_video_info_raw> format;
    bool connected = false;  // reached the paused or streaming state once
    std::optional<std::string> error;
    std::optional<RgbaImage> picture;

    void end(std::string text) {
        if (!error && !picture) error = std::move(text);
        pw_main_loop_quit(loop);
    }
};

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* message) {
    auto* c = static_cast<Capture*>(data);
    if (state == PW_STREAM_STATE_ERROR)
        c->end(std::string("the screen stream failed: ") + (message ? message : "unknown error"));
    else if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
        c->connected = true;
    else if (state == PW_STREAM_STATE_UNCONNECTED && c->connected)
        c->end("the screen stream ended");
}

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* c = static_cast<Capture*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    std::uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw)
        return c->end("the screen stream is not raw video");
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0 || !layout_of(info.format) || info.size.width == 0 ||
        info.size.height == 0)
        return c->end("the screen stream's picture format is not one we read");
    c->format = info;

    std::uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1];
    // Memory buffers only: a GPU buffer would need importing.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 1, 32), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    pw_stream_update_params(c->stream, params, 1);
}

// The frame's pixels as RGBA, or none when the buffer holds no whole frame
// (an empty or damaged buffer: the next one may).
std::optional<RgbaImage> read_frame(const spa_video_info_raw& info, const spa_buffer* buffer) {
    if (buffer->n_datas < 1) return std::nullopt;
    const spa_data& d = buffer->datas[0];
    if (!d.data || !d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return std::nullopt;
    const Layout* layout = layout_of(info.format);
    const std::size_t width = info.size.width, height = info.size.height;
    const std::size_t row = width * layout->bytes;
    const std::size_t stride = d.chunk->stride > 0 ? std::size_t(d.chunk->stride) : row;
    const std::size_t offset = d.chunk->offset % (d.maxsize ? d.maxsize : 1);
    if (stride < row || offset + stride * (height - 1) + row > d.maxsize) return std::nullopt;
    RgbaImage out;
    out.width = info.size.width;
    out.height = info.size.height;
    out.rgba.resize(width * height * 4);
    const auto* source = static_cast<const std::uint8_t*>(d.data) + offset;
    std::uint8_t* target = out.rgba.data();
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* p = source + y * stride;
        for (std::size_t x = 0; x < width; ++x, p += layout->bytes, target += 4) {
            target[0] = p[layout->r];
            target[1] = p[layout->g];
            target[2] = p[layout->b];
            target[3] = 255;
        }
    }
    return out;
}

void on_process(void* data) {
    auto* c = static_cast<Capture*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(c->stream);
    if (!b) return;
    if (c->format && !c->picture && !c->error) {
        const auto* header =
            static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)));
        if (!header || !(header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) {
            if (auto picture = read_frame(*c->format, b->buffer)) {
                c->picture = std::move(picture);
                pw_main_loop_quit(c->loop);
            }
        }
    }
    pw_stream_queue_buffer(c->stream, b);
}

void on_core_error(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* c = static_cast<Capture*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) return c->end("the connection to the screen share was lost");
    c->end(std::string("the screen share failed: ") + (message ? message : spa_strerror(res)));
}

void on_timeout(void* data, std::uint64_t) { static_cast<Capture*>(data)->end("the screen stream sent no picture in time"); }

void on_cancel(void* data, int, std::uint32_t) { static_cast<Capture*>(data)->end("the screen share ended"); }

const pw_stream_events STREAM_EVENTS = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.param_changed = on_param_changed;
    e.process = on_process;
    return e;
}();

const pw_core_events CORE_EVENTS = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = on_core_error;
    return e;
}();

}  // namespace

Result<RgbaImage> take_frame(const FrameRequest& request) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

    Capture c;
    c.loop = pw_main_loop_new(nullptr);
    if (!c.loop) return fail("could not start a PipeWire loop");
    pw_loop* loop = pw_main_loop_get_loop(c.loop);
    pw_context* context = pw_context_new(loop, nullptr, 0);
    pw_core* core = nullptr;
    spa_source* timer = nullptr;
    spa_source* cancel = nullptr;
    const int fd = fcntl(request.remote_fd, F_DUPFD_CLOEXEC, 3);
    if (!context) {
        c.error = "could not make a PipeWire context";
    } else if (fd < 0) {
        c.error = "the screen share's PipeWire connection is closed";
    } else if (!(core = pw_context_connect_fd(context, fd, nullptr, 0))) {
        c.error = "could not connect to the screen share";  // the fd went with the failed connect
    }
    if (!c.error) {
        pw_core_add_listener(core, &c.core_listener, &CORE_EVENTS, &c);
        timer = pw_loop_add_timer(loop, on_timeout, &c);
        timespec value{};
        value.tv_sec = request.timeout.count() / 1000;
        value.tv_nsec = (request.timeout.count() % 1000) * 1000000;
        if (value.tv_sec == 0 && value.tv_nsec == 0) value.tv_nsec = 1;
        pw_loop_update_timer(loop, timer, &value, nullptr, false);
        if (request.cancel_fd >= 0) cancel = pw_loop_add_io(loop, request.cancel_fd, SPA_IO_IN, false, on_cancel, &c);

        c.stream = pw_stream_new(core, "corvane-screenshot",
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                   PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (!c.stream) {
            c.error = "could not make a PipeWire stream";
        } else {
            pw_stream_add_listener(c.stream, &c.stream_listener, &STREAM_EVENTS, &c);
            std::uint8_t buffer[1024];
            spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
            spa_rectangle size_default = SPA_RECTANGLE(1920, 1080), size_min = SPA_RECTANGLE(1, 1),
                          size_max = SPA_RECTANGLE(16384, 16384);
            spa_fraction rate_default = SPA_FRACTION(30, 1), rate_min = SPA_FRACTION(0, 1),
                         rate_max = SPA_FRACTION(1000, 1);
            const spa_pod* params[1];
            params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                SPA_POD_CHOICE_ENUM_Id(11, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                       SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                                       SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR,
                                       SPA_VIDEO_FORMAT_RGB, SPA_VIDEO_FORMAT_BGR),
                SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
                SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
            const int connected = pw_stream_connect(
                c.stream, PW_DIRECTION_INPUT, request.node_id,
                static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
            if (connected < 0)
                c.error = std::string("could not connect to the screen stream: ") + spa_strerror(connected);
            else
                pw_main_loop_run(c.loop);
        }
    }

    if (c.stream) pw_stream_destroy(c.stream);
    if (cancel) pw_loop_destroy_source(loop, cancel);
    if (timer) pw_loop_destroy_source(loop, timer);
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    pw_main_loop_destroy(c.loop);
    if (c.picture) return std::move(*c.picture);
    return fail(c.error ? *c.error : "the screen stream sent no picture");
}

}  // namespace cvn::platform::pipewire
