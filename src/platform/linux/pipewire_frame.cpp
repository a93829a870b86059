/*
 * Captures single RGBA pictures from a PipeWire video node over a remote descriptor the caller
 * hands in. Connection::open connects a core on a private thread loop and proves the server
 * answers with a sync round trip. take_frame then builds one stream per picture under the loop
 * lock, registers its Take in the shared State, and sleeps on the loop's condition until a
 * callback on the loop thread stores a picture or an error. on_param_changed records the
 * negotiated format and asks for memory buffers, and on_process converts the first whole buffer.
 * Core errors or the cancel descriptor mark State broken and wake every Take at once.
 */
#include "platform/linux/pipewire_frame.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
    // Byte offsets of red, green and blue inside one pixel of `bytes` bytes; for BGRx the pixel is
    // B,G,R,x, so red is p[2], green p[1], blue p[0].
    int r, g, b;
};

// Holds the same ten formats take_frame offers in its EnumFormat, so any format the server picks
// from that offer is found by layout_of.
constexpr Layout LAYOUTS[] = {
    {SPA_VIDEO_FORMAT_BGRx, 4, 2, 1, 0}, {SPA_VIDEO_FORMAT_BGRA, 4, 2, 1, 0}, {SPA_VIDEO_FORMAT_RGBx, 4, 0, 1, 2},
    {SPA_VIDEO_FORMAT_RGBA, 4, 0, 1, 2}, {SPA_VIDEO_FORMAT_xRGB, 4, 1, 2, 3}, {SPA_VIDEO_FORMAT_ARGB, 4, 1, 2, 3},
    {SPA_VIDEO_FORMAT_xBGR, 4, 3, 2, 1}, {SPA_VIDEO_FORMAT_ABGR, 4, 3, 2, 1}, {SPA_VIDEO_FORMAT_RGB, 3, 0, 1, 2},
    {SPA_VIDEO_FORMAT_BGR, 3, 2, 1, 0},
};

// Returns nullptr for any format outside LAYOUTS, which on_param_changed turns into an error
// before read_frame can see it.
const Layout* layout_of(std::uint32_t format) {
    for (const Layout& l : LAYOUTS)
        if (l.format == format) return &l;
    return nullptr;
}

// Declared ahead because State keeps pointers to takes before Take is defined.
struct Take;

}  // namespace

// Shared by the Connection and every callback; the loop thread runs callbacks only while holding
// the loop lock, and the taking threads hold that lock too, so its fields are only touched under
// it.
struct Connection::State {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook core_listener{};
    // Watches the caller's cancel descriptor on the loop; null when none was given.
    spa_source* cancel = nullptr;
    // The connection's end (lost, failed, given up), for every take.
    std::optional<std::string> broken;
    // Sequence numbers from pw_core_sync still waiting for their done event; on_core_done removes
    // a number and wakes the waiters.
    std::set<int> syncs;  // round trips not answered yet
    // Takes now waiting, so end_all can fail each of them; a take adds itself before connecting
    // its stream and removes itself before the stream is destroyed.
    std::vector<Take*> takes;

    // The source removal and disconnect run under the lock so no callback races them; the loop is
    // stopped only after unlocking, because stopping joins the loop thread, and the context and
    // loop are destroyed last.
    ~State() {
        if (loop) {
            pw_thread_loop_lock(loop);
            if (cancel) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), cancel);
            if (core) pw_core_disconnect(core);  // closes the remote
            pw_thread_loop_unlock(loop);
            pw_thread_loop_stop(loop);
        }
        if (context) pw_context_destroy(context);
        if (loop) pw_thread_loop_destroy(loop);
    }

    // Records the first reason only; later calls keep that text but still end every take and wake
    // the waiters.
    void end_all(std::string text);
    // A round trip: true once the server has handled everything sent
    // before it. Called with the loop locked.
    bool round_trip(std::chrono::milliseconds timeout);
};

namespace {

// One picture being taken; lives on the taking thread's stack while the
// loop is locked or the taker waits.
struct Take {
    Connection::State* connection = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    // Set by on_param_changed; on_process reads no buffer until it is present.
    std::optional<spa_video_info_raw> format;
    bool connected = false;  // reached the paused or streaming state once
    std::optional<std::string> error;
    // Either this or error ends the wait, and whichever comes first stays, since end and
    // on_process check done() first.
    std::optional<RgbaImage> picture;

    bool done() const { return error || picture; }
    // Keeps an earlier picture or error, then wakes the taker; the signal is sent even when
    // already done, so the waiter re-checks its condition.
    void end(std::string text) {
        if (!done()) error = std::move(text);
        pw_thread_loop_signal(connection->loop, false);
    }
};

// A stream starts out unconnected, so UNCONNECTED counts as an end only after PAUSED or STREAMING
// was seen once.
void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* message) {
    auto* t = static_cast<Take*>(data);
    if (state == PW_STREAM_STATE_ERROR)
        t->end(std::string("the screen stream failed: ") + (message ? message : "unknown error"));
    else if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
        t->connected = true;
    else if (state == PW_STREAM_STATE_UNCONNECTED && t->connected)
        t->end("the screen stream ended");
}

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* t = static_cast<Take*>(data);
    // Other params and a cleared format (null param) are ignored, and the take keeps waiting.
    if (id != SPA_PARAM_Format || !param) return;
    std::uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw)
        return t->end("the screen stream is not raw video");
    spa_video_info_raw info{};
    // A zero width or height is refused here, which also keeps read_frame's height - 1 from
    // wrapping around.
    if (spa_format_video_raw_parse(param, &info) < 0 || !layout_of(info.format) || info.size.width == 0 ||
        info.size.height == 0)
        return t->end("the screen stream's picture format is not one we read");
    t->format = info;

    // Room for the single Buffers object built below.
    std::uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1];
    // Memory buffers only: a GPU buffer would need importing.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 1, 32), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    // Answers the format with a buffer request of 1 to 32 buffers, 4 preferred, in plain or memfd
    // memory, both of which MAP_BUFFERS maps into d.data.
    pw_stream_update_params(t->stream, params, 1);
}

// The frame's pixels as RGBA, or none when the buffer holds no whole frame
// (an empty or damaged buffer: the next one may).
std::optional<RgbaImage> read_frame(const spa_video_info_raw& info, const spa_buffer* buffer) {
    // Only the first data plane is read, since every accepted layout packs its pixels into one
    // plane.
    if (buffer->n_datas < 1) return std::nullopt;
    const spa_data& d = buffer->datas[0];
    // A null data pointer means the memory is not mapped; a zero-size or corrupted chunk holds no
    // frame.
    if (!d.data || !d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return std::nullopt;
    const Layout* layout = layout_of(info.format);
    const std::size_t width = info.size.width, height = info.size.height;
    // Bytes one row needs: 1920 pixels of BGRx give 1920 * 4 = 7680.
    const std::size_t row = width * layout->bytes;
    // A stride of 0 or less is taken as tightly packed rows.
    const std::size_t stride = d.chunk->stride > 0 ? std::size_t(d.chunk->stride) : row;
    const std::size_t offset = d.chunk->offset % (d.maxsize ? d.maxsize : 1);
    // Every row must fit the mapped memory: for 1920x1080 BGRx at offset 0 and stride 7680, 7680 *
    // 1079 + 7680 = 8294400 bytes must not exceed maxsize; a stride shorter than a row is refused
    // outright.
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
            // Alpha is always opaque, even for BGRA or ARGB sources, whose alpha byte is skipped.
            target[3] = 255;
        }
    }
    return out;
}

void on_process(void* data) {
    auto* t = static_cast<Take*>(data);
    // No buffer ready means nothing to do; the loop calls again for the next one.
    pw_buffer* b = pw_stream_dequeue_buffer(t->stream);
    if (!b) return;
    // Before a format is known the pixels cannot be read, and once the take is done further frames
    // are only given back.
    if (t->format && !t->done()) {
        const auto* header =
            static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)));
        // A buffer without header metadata is accepted; one whose header is marked corrupted is
        // skipped.
        if (!header || !(header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) {
            // A frame read_frame refuses leaves the take waiting for the next buffer.
            if (auto picture = read_frame(*t->format, b->buffer)) {
                t->picture = std::move(picture);
                pw_thread_loop_signal(t->connection->loop, false);
            }
        }
    }
    // Every dequeued buffer goes back to the stream, skipped ones included, so the producer is not
    // left without buffers.
    pw_stream_queue_buffer(t->stream, b);
}

// Errors of other objects than the core reach their streams as their state.
void on_core_error(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* c = static_cast<Connection::State*>(data);
    if (id != PW_ID_CORE) return;
    // EPIPE is reported as a lost connection; for other codes the server's message is used, or
    // spa_strerror's text for res when none came.
    c->end_all(res == -EPIPE ? std::string("the connection to the screen share was lost")
                             : std::string("the screen share failed: ") + (message ? message : spa_strerror(res)));
}

void on_core_done(void* data, std::uint32_t id, int seq) {
    auto* c = static_cast<Connection::State*>(data);
    // Only numbers a round trip registered wake anyone; stray done events, and answers arriving
    // after round_trip gave up and erased its number, are ignored.
    if (id == PW_ID_CORE && c->syncs.erase(seq)) pw_thread_loop_signal(c->loop, false);
}

void on_cancel(void* data, int, std::uint32_t) {
    auto* c = static_cast<Connection::State*>(data);
    // Stops watching the descriptor, which stays readable, so this callback does not fire again on
    // every loop iteration.
    pw_loop_update_io(pw_thread_loop_get_loop(c->loop), c->cancel, 0);
    c->end_all("the screen share ended");
}

// Zero-initialised so every callback not set here is null; the version tells the library which
// fields exist.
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
    e.done = on_core_done;
    e.error = on_core_error;
    return e;
}();

// An absolute time `timeout` from now on the loop's clock.
timespec deadline_in(pw_thread_loop* loop, std::chrono::milliseconds timeout) {
    timespec out{};
    // Adds the timeout in nanoseconds to the loop's clock, giving the absolute deadline
    // pw_thread_loop_timed_wait_full expects; reusing one deadline across wakeups keeps the total
    // wait at `timeout`.
    pw_thread_loop_get_time(loop, &out, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
    return out;
}

// Closes `fd` unless it is no longer the descriptor described by `was`:
// library versions differ in whether a refused connect closed it already.
void close_if_still(int fd, const struct stat& was) {
    struct stat now {};
    // Same device and inode means the number still names the socket fstat saw before connecting,
    // not a file opened since under the reused number.
    if (fstat(fd, &now) == 0 && now.st_dev == was.st_dev && now.st_ino == was.st_ino) close(fd);
}

}  // namespace

void Connection::State::end_all(std::string text) {
    if (!broken) broken = std::move(text);
    // Takes already done keep their own picture or error.
    for (Take* t : takes) t->end(*broken);
    // Also wakes round_trip waiters, which check broken.
    pw_thread_loop_signal(loop, false);
}

bool Connection::State::round_trip(std::chrono::milliseconds timeout) {
    if (broken) return false;
    const int seq = pw_core_sync(core, PW_ID_CORE, 0);
    if (seq < 0) return false;
    syncs.insert(seq);
    timespec deadline = deadline_in(loop, timeout);
    // Wakeups can be spurious or meant for other waiters, so the condition is checked again each
    // time; only the timeout leaves the loop early.
    while (syncs.count(seq) && !broken)
        if (pw_thread_loop_timed_wait_full(loop, &deadline) == -ETIMEDOUT) break;
    // A broken connection counts as unanswered even when the done event also arrived.
    const bool answered = !syncs.count(seq) && !broken;
    // Removed in every case, so a late done for this number finds nothing and signals nobody.
    syncs.erase(seq);
    return answered;
}

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}

Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::open(int remote_fd, int cancel_fd, std::chrono::milliseconds timeout) {
    // pw_init runs once per process, whichever thread opens the first connection.
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

    struct stat remote {};
    // The descriptor's identity is recorded now for close_if_still; a closed or invalid descriptor
    // fails before any loop is made.
    if (remote_fd < 0 || fstat(remote_fd, &remote) != 0) return fail("the screen share's PipeWire connection is closed");
    auto s = std::make_unique<State>();
    s->loop = pw_thread_loop_new("screen-share", nullptr);
    if (s->loop) s->context = pw_context_new(pw_thread_loop_get_loop(s->loop), nullptr, 0);
    if (!s->context) {
        // No core owns the descriptor yet, so it is closed here.
        close(remote_fd);
        return fail("could not start a PipeWire loop");
    }
    // On success the core owns remote_fd, and ~State closes it through pw_core_disconnect.
    s->core = pw_context_connect_fd(s->context, remote_fd, nullptr, 0);
    if (!s->core) {
        const int error = errno;
        close_if_still(remote_fd, remote);
        return fail(std::string("could not connect to the screen share: ") + std::strerror(error));
    }
    // s.get() stays valid after the move into Connection, since the State object itself never
    // moves.
    pw_core_add_listener(s->core, &s->core_listener, &CORE_EVENTS, s.get());
    if (cancel_fd >= 0) {
        // Added before the loop thread starts, so no lock is needed yet.
        s->cancel = pw_loop_add_io(pw_thread_loop_get_loop(s->loop), cancel_fd, SPA_IO_IN, false, on_cancel, s.get());
        if (!s->cancel) return fail("could not watch the screen share");
    }
    if (pw_thread_loop_start(s->loop) < 0) return fail("could not start a PipeWire loop");
    // A remote that is closed, or no PipeWire at all, fails here rather
    // than at the first picture.
    pw_thread_loop_lock(s->loop);
    // Called with the lock held, as round_trip requires; its waits release the lock while sleeping
    // so callbacks can run.
    const bool answered = s->round_trip(timeout);
    // Read before unlocking, since callbacks may change broken once the lock is released.
    std::string why = s->broken.value_or("the screen share's PipeWire server did not answer");
    pw_thread_loop_unlock(s->loop);
    if (!answered) return fail("could not connect to the screen share: " + why);
    return std::unique_ptr<Connection>(new Connection(std::move(s)));
}

Result<RgbaImage> Connection::take_frame(std::uint32_t node_id, std::chrono::milliseconds timeout) {
    State& c = *state_;
    // Held from here to the end except while waiting, so no stream callback runs before t is fully
    // set up and registered.
    pw_thread_loop_lock(c.loop);
    if (c.broken) {
        std::string why = *c.broken;
        pw_thread_loop_unlock(c.loop);
        return fail(why);
    }
    // Lives on this stack; callbacks reach it only while this thread waits, and destroying the
    // stream before returning unhooks them.
    Take t;
    t.connection = &c;
    t.stream = pw_stream_new(c.core, "corvane-screenshot",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!t.stream) {
        pw_thread_loop_unlock(c.loop);
        return fail("could not make a PipeWire stream");
    }
    // Registered so a core error or a cancel reaches this take too.
    c.takes.push_back(&t);
    pw_stream_add_listener(t.stream, &t.listener, &STREAM_EVENTS, &t);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    // The size and rate ranges accept nearly anything a source offers; the defaults only guide
    // negotiation.
    spa_rectangle size_default = SPA_RECTANGLE(1920, 1080), size_min = SPA_RECTANGLE(1, 1),
                  size_max = SPA_RECTANGLE(16384, 16384);
    spa_fraction rate_default = SPA_FRACTION(30, 1), rate_min = SPA_FRACTION(0, 1), rate_max = SPA_FRACTION(1000, 1);
    const spa_pod* params[1];
    // The enum choice gives BGRx first as the preferred value, then the ten formats of LAYOUTS,
    // hence the count 11.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(11, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB,
                               SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR, SPA_VIDEO_FORMAT_RGB, SPA_VIDEO_FORMAT_BGR),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
    // AUTOCONNECT links the stream to node_id; MAP_BUFFERS has the library map buffer memory so
    // read_frame gets d.data.
    const int connected =
        pw_stream_connect(t.stream, PW_DIRECTION_INPUT, node_id,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    // With an error set the take is already done, so the wait below ends at once.
    if (connected < 0) t.error = std::string("could not connect to the screen stream: ") + spa_strerror(connected);
    timespec deadline = deadline_in(c.loop, timeout);
    // On timeout the error is set only if no callback finished the take meanwhile; either way
    // done() then ends the loop.
    while (!t.done())
        if (pw_thread_loop_timed_wait_full(c.loop, &deadline) == -ETIMEDOUT && !t.done())
            t.error = "the screen stream sent no picture in time";
    // Unregistered before the stream goes, so end_all never reaches a Take leaving scope.
    c.takes.erase(std::find(c.takes.begin(), c.takes.end(), &t));
    pw_stream_destroy(t.stream);
    // The server unlinks the stream before we return, so the desktop's
    // stream does not keep feeding a consumer that is gone.
    (void)c.round_trip(std::chrono::seconds(1));
    pw_thread_loop_unlock(c.loop);
    // Checked first; once a picture is set, end records no later error.
    if (t.picture) return std::move(*t.picture);
    return fail(t.error.value_or("the screen stream sent no picture"));
}

}  // namespace cvn::platform::pipewire
