// The test's PipeWire video source (stand_in_portal.h): a driver stream that
// sends its picture 30 times a second to whoever links up with it, and a
// registry watch that counts the links to it.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include "tests/platform_portal/stand_in_portal.h"

namespace cvn::test {

// Shared between the PipeWire loop thread's callbacks and the test's threads. The mutex guards
// node, links and linked, and `changed` wakes the waiters on them. `frozen` is instead guarded by
// the thread loop's lock, which freeze() takes and under which on_tick runs.
struct ScreenSource::State {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    pw_registry* registry = nullptr;
    spa_hook registry_listener{};
    spa_source* timer = nullptr;
    int width = 0, height = 0;
    // Stays SPA_ID_INVALID until the stream reaches paused or streaming, and start() waits for
    // that.
    std::uint32_t node = SPA_ID_INVALID;
    bool frozen = false;
    std::mutex mutex;
    std::condition_variable changed;
    int links = 0;            // ever
    std::set<std::uint32_t> linked;  // link ids now
};

namespace {

// Writes BGRx bytes, width * 4 a row. The columns below width / 7 get red, which is 91 columns at
// 640 wide, and the rest get green; the fourth byte is 255.
void fill(const ScreenSource::State& s, std::uint8_t* pixels) {
    const int stride = s.width * 4;
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            std::uint8_t* p = pixels + y * stride + x * 4;
            const bool bar = x < s.width / 7;
            p[0] = 0;                // B
            p[1] = bar ? 0 : 255;    // G
            p[2] = bar ? 255 : 0;    // R
            p[3] = 255;
        }
}

// A buffer is filled only if it is mapped and large enough for a whole frame (640 * 4 * 360 =
// 921600 bytes at the default size). It is queued back in either case, so the stream never loses a
// buffer.
void on_process(void* data) {
    auto* s = static_cast<ScreenSource::State*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    const int stride = s->width * 4;
    if (d.data && d.maxsize >= std::uint32_t(stride * s->height)) {
        fill(*s, static_cast<std::uint8_t*>(d.data));
        d.chunk->offset = 0;
        d.chunk->stride = stride;
        d.chunk->size = stride * s->height;
    }
    pw_stream_queue_buffer(s->stream, b);
}

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* s = static_cast<ScreenSource::State*>(data);
    // A null param means the format was cleared, so there is nothing to size.
    if (id != SPA_PARAM_Format || !param) return;
    const int stride = s->width * 4;
    std::uint8_t buffer[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1];
    // Asks for 4 buffers (from 2 to 8), each one block of stride * height bytes, in either plain
    // memory or a memfd.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * s->height),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    pw_stream_update_params(s->stream, params, 1);
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* s = static_cast<ScreenSource::State*>(data);
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
        std::lock_guard<std::mutex> lock(s->mutex);
        // The node id is written under the mutex, and start() is woken to read it.
        s->node = pw_stream_get_node_id(s->stream);
        s->changed.notify_all();
    }
}

void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props) {
    auto* s = static_cast<ScreenSource::State*>(data);
    // Only link globals are counted. A link whose output node is not this stream, or that appears
    // before the node id is known, is ignored.
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0 || !props) return;
    const char* output = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (!output || std::strtoul(output, nullptr, 10) != s->node) return;
    // `links` only ever grows, while `linked` holds the links present now and shrinks in
    // on_global_remove.
    ++s->links;
    s->linked.insert(id);
    s->changed.notify_all();
}

void on_global_remove(void* data, std::uint32_t id) {
    auto* s = static_cast<ScreenSource::State*>(data);
    std::lock_guard<std::mutex> lock(s->mutex);
    // erase returns 1 only for one of this stream's links, so other removals wake no one.
    if (s->linked.erase(id)) s->changed.notify_all();
}

const pw_registry_events REGISTRY_EVENTS = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = on_global;
    e.global_remove = on_global_remove;
    return e;
}();

// The stream is a driver, so nothing else schedules it. This timer is what asks for each frame,
// but only while streaming and not frozen.
void on_tick(void* data, std::uint64_t) {
    auto* s = static_cast<ScreenSource::State*>(data);
    if (!s->frozen && pw_stream_get_state(s->stream, nullptr) == PW_STREAM_STATE_STREAMING)
        pw_stream_trigger_process(s->stream);
}

const pw_stream_events EVENTS = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.param_changed = on_param_changed;
    e.process = on_process;
    return e;
}();

}  // namespace

ScreenSource::ScreenSource(int width, int height) : state_(std::make_unique<State>()) {
    state_->width = width;
    state_->height = height;
}

int ScreenSource::width() const { return state_->width; }
int ScreenSource::height() const { return state_->height; }

bool ScreenSource::start() {
    // The thread loop is started first, and then locked for the whole setup, because the callbacks
    // registered below run on its thread.
    pw_init(nullptr, nullptr);
    State& s = *state_;
    s.loop = pw_thread_loop_new("screen-source", nullptr);
    if (!s.loop || pw_thread_loop_start(s.loop) < 0) return false;
    pw_thread_loop_lock(s.loop);
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    s.core = s.context ? pw_context_connect(s.context, nullptr, 0) : nullptr;
    if (s.core) {
        s.stream = pw_stream_new(s.core, "cvn-test-screen",
                                 pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, "cvn-test-screen",
                                                   PW_KEY_MEDIA_TYPE, "Video", nullptr));
        pw_stream_add_listener(s.stream, &s.listener, &EVENTS, &s);
        std::uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_rectangle size = SPA_RECTANGLE(std::uint32_t(s.width), std::uint32_t(s.height));
        spa_fraction rate = SPA_FRACTION(30, 1);
        const spa_pod* params[1];
        // Offers exactly one format: raw BGRx video at the source's size, 30 frames a second.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
        // The DRIVER flag makes the stream pace its own graph. MAP_BUFFERS is what gives
        // on_process a CPU pointer in d.data.
        pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
        if (s.registry) pw_registry_add_listener(s.registry, &s.registry_listener, &REGISTRY_EVENTS, &s);
        s.timer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), on_tick, &s);
        // The timer first fires after 33 ms and then every 33 ms, about 30 times a second, which
        // matches the offered frame rate.
        timespec interval{0, 33'000'000};
        pw_loop_update_timer(pw_thread_loop_get_loop(s.loop), s.timer, &interval, &interval, false);
    }
    pw_thread_loop_unlock(s.loop);
    // Fails if the loop, the context, the core connection or the stream could not be made.
    // Otherwise it waits up to 10 s for the node id.
    if (!s.stream) return false;
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.changed.wait_for(lock, std::chrono::seconds(10), [&] { return s.node != SPA_ID_INVALID; });
}

ScreenSource::~ScreenSource() {
    State& s = *state_;
    // Nothing to undo if start() never made a loop.
    if (!s.loop) return;
    // The loop thread is stopped first, so that no callback runs while the objects it uses are
    // destroyed. They are then destroyed in the reverse order of their creation.
    pw_thread_loop_stop(s.loop);
    if (s.registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s.registry));
    if (s.stream) pw_stream_destroy(s.stream);
    if (s.core) pw_core_disconnect(s.core);
    if (s.context) pw_context_destroy(s.context);
    pw_thread_loop_destroy(s.loop);
}

std::uint32_t ScreenSource::node_id() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->node;
}

void ScreenSource::freeze(bool frozen) {
    pw_thread_loop_lock(state_->loop);
    // Taken under the loop's lock because on_tick reads `frozen` on the loop thread.
    state_->frozen = frozen;
    pw_thread_loop_unlock(state_->loop);
}

int ScreenSource::links() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->links;
}

int ScreenSource::linked() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return int(state_->linked.size());
}

// Compares against the running total, so the caller passes a count taken from links() before the
// links it expects plus their number. Returns false on timeout.
bool ScreenSource::wait_for_links(int ever, int timeout_ms) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return state_->links >= ever; });
}

// True once no link to the node remains, or false if some are still there after timeout_ms.
bool ScreenSource::wait_until_unlinked(int timeout_ms) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return state_->linked.empty(); });
}

}  // namespace cvn::test
