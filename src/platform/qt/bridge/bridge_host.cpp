/*
 * Turns the page's web channel slot calls into CommandCalls and sends answers, channel messages
 * and events back as Qt signals. call() admits only calls from an allowed origin, from the current
 * document, and with an integral id. It binds a Responder to the link generation of that moment
 * and refuses unparsable input with an error answer. Answers may come from any thread: they travel
 * through the DocumentLink's post, and deliver_answer drops any whose generation is no longer
 * current. Channels live in a mutex-guarded book shared with the resolvers that pool threads call,
 * and hello empties the book together with the listened events.
 */
#include "platform/qt/bridge/bridge_host.h"

#include <cmath>

#include <QByteArray>
#include <QWebEnginePage>

namespace cvn::platform::qt {
namespace {

// Largest id the page's number type carries exactly.
constexpr double MAX_CALL_ID = 9007199254740991.0;
// The page's tokens are 32 hex digits; anything of another shape is no token of ours.
constexpr qsizetype MAX_DOCUMENT_TOKEN = 64;

std::string dump_json(const OrderedJson& value) {
    // The dump is compact and does not escape non-ASCII. Invalid UTF-8 is replaced instead of
    // making dump throw.
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Answers the page when a Responder disappears without having answered, so a
// page promise can never hang on a lost call.
struct UnansweredGuard {
    // It is held only by the Responder's function. When the last copy of that function is
    // destroyed and no answer was given, the error answer is posted.
    std::function<void()> on_drop;
    bool answered = false;
    ~UnansweredGuard() {
        if (!answered && on_drop) on_drop();
    }
};

}  // namespace

Result<CommandCall> parse_call_arguments(const std::string& name, const std::string& args_json,
                                         const std::string& bytes_base64) {
    CommandCall call;
    call.name = name;
    if (args_json.empty()) {
        const QByteArray raw = QByteArray::fromStdString(bytes_base64);
        // Any character outside the base64 alphabet fails the whole call instead of being skipped.
        auto decoded = QByteArray::fromBase64Encoding(raw, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return fail("invalid bytes payload for command " + name);
        call.bytes_payload = Bytes(decoded.decoded.begin(), decoded.decoded.end());
        return call;
    }
    // Parsing without exceptions gives a discarded value for malformed text. "[1]" or "null"
    // parse, but are refused on the next line.
    Json parsed = Json::parse(args_json, nullptr, false);
    if (parsed.is_discarded()) return fail("invalid arguments for command " + name + ": not valid JSON");
    if (!parsed.is_object()) return fail("invalid arguments for command " + name + ": expected a JSON object");
    call.args = std::move(parsed);
    call.args_text = args_json;
    return call;
}

BridgeHost::BridgeHost(std::string label, QWebEnginePage* page, Dispatch dispatch, OriginCheck origin_ok,
                       QObject* parent)
    : QObject(parent),
      label_(std::move(label)),
      page_(page),
      dispatch_(std::move(dispatch)),
      origin_ok_(std::move(origin_ok)),
      link_(std::make_shared<DocumentLink>(this)) {}

// Responders and channel closures capture this raw pointer and reach it only through the link, so
// the link is detached before the object goes away.
BridgeHost::~BridgeHost() { link_->detach(); }

void BridgeHost::set_listening(const std::string& event, bool on) {
    if (on)
        listened_.insert(event);
    else
        listened_.erase(event);
}

bool BridgeHost::send_event(const std::string& name, const std::string& json) {
    // An event goes out only when the current document asked for it and the page still shows an
    // allowed origin.
    if (!listens(name) || !page_ || !origin_ok_(page_->url())) return false;
    Q_EMIT event(QString::fromStdString(name), QString::fromStdString(json));
    return true;
}

void BridgeHost::hello(const QJsonValue& document) {
    if (!page_ || !origin_ok_(page_->url())) return;
    const QString token = document.toString();
    // A malformed token is ignored and leaves the current document in place, so that document's
    // calls still pass.
    if (!document.isString() || token.isEmpty() || token.size() > MAX_DOCUMENT_TOKEN) return;
    // A new document: answers, channels and listens of the old one are void,
    // and the services drop what it opened (the document handler).
    document_ = token;
    // deliver_answer and resolve_channel compare the generation they captured with the link's
    // current one. Beginning the new document here is what voids the old document's pending
    // answers and references.
    link_->begin_document();
    listened_.clear();
    {
        // The book is locked because resolvers may read it on pool threads at the same time.
        std::lock_guard<std::mutex> lock(channels_->mutex);
        channels_->channels.clear();
    }
    // The handler runs only after listens and channels are reset.
    if (document_handler_) document_handler_();
}

void BridgeHost::deliver_answer(std::uint64_t generation, const QString& document, double id, const Answer& a) {
    // An answer for an earlier generation is dropped, so a reloaded page never sees it.
    if (generation != link_->generation()) return;
    switch (a.kind()) {
    case Answer::Kind::Value:
        Q_EMIT answer(document, id, true, QStringLiteral("json"), QString::fromStdString(dump_json(a.json())));
        break;
    case Answer::Kind::Bytes: {
        // Raw bytes travel as base64, which is pure ASCII, so Latin-1 conversion keeps it intact.
        const QByteArray raw(reinterpret_cast<const char*>(a.raw().data()), static_cast<qsizetype>(a.raw().size()));
        Q_EMIT answer(document, id, true, QStringLiteral("bytes"), QString::fromLatin1(raw.toBase64()));
        break;
    }
    case Answer::Kind::Error:
        Q_EMIT answer(document, id, false, QStringLiteral("error"), QString::fromStdString(a.error_text()));
        break;
    }
}

std::shared_ptr<Responder> BridgeHost::make_responder(std::uint64_t generation, const QString& document, double id,
                                                      const std::string& name) {
    // The link is held weakly, so a pending Responder does not keep it alive; once the link is
    // gone, answers are dropped.
    std::weak_ptr<DocumentLink> weak_link = link_;
    BridgeHost* self = this;  // used only on the main thread, while the link is attached
    auto post_answer = [weak_link, self, generation, document, id](Answer a) {
        auto link = weak_link.lock();
        if (!link) return;
        link->post(generation, [self, generation, document, id, a = std::move(a)]() {
            self->deliver_answer(generation, document, id, a);
        });
    };
    auto guard = std::make_shared<UnansweredGuard>();
    // on_drop captures post_answer and not the guard, so the guard holds no reference to itself.
    guard->on_drop = [post_answer, name]() {
        post_answer(Answer::error("command " + name + " ended without an answer"));
    };
    return std::make_shared<Responder>([post_answer, guard](Answer a) {
        // Marking the guard answered before posting keeps its destructor from adding a second,
        // error answer.
        guard->answered = true;
        post_answer(std::move(a));
    });
}

ChannelPtr BridgeHost::resolve_channel(const std::shared_ptr<DocumentLink>& link, const std::shared_ptr<ChannelBook>& book,
                                       BridgeHost* self, std::uint64_t generation, const QString& document,
                                       const Json& reference) {
    if (!reference.is_object()) return nullptr;
    const auto it = reference.find(CHANNEL_REFERENCE_KEY);
    // The reference must be an object holding an unsigned id under CHANNEL_REFERENCE_KEY. Anything
    // else resolves to no channel.
    if (it == reference.end() || !it->is_number_unsigned()) return nullptr;
    const std::uint64_t id = it->get<std::uint64_t>();
    // Id 0 is rejected because the page numbers channels from 1. A reference from a previous
    // generation also resolves to nothing.
    if (id == 0 || generation != link->generation()) return nullptr;
    std::lock_guard<std::mutex> lock(book->mutex);
    // operator[] inserts an empty entry on first sight, and it is filled below. A later resolve of
    // the same id in the same generation returns the live channel. Because the book holds weak
    // pointers, a channel lasts only as long as its holders.
    if (auto existing = book->channels[id].lock()) return existing;
    // `self` is touched only on the main thread, by calls the link runs while attached.
    auto channel = std::make_shared<DocumentChannel>(
        link, generation, id, [self, document](std::uint64_t channel_id, std::uint64_t index, const std::string& json) {
            // Ids go out as doubles because the page reads them as JavaScript numbers.
            Q_EMIT self->channelMessage(document, static_cast<double>(channel_id), static_cast<double>(index),
                                        QString::fromStdString(json));
        });
    book->channels[id] = channel;
    return channel;
}

void BridgeHost::call(const QJsonValue& document_value, const QJsonValue& id_value, const QJsonValue& name_value,
                      const QJsonValue& args_value, const QJsonValue& bytes_value) {
    // Only our own pages may call; anything else is dropped without a word,
    // and so is a call of a document that is no longer the current one.
    if (!page_ || !origin_ok_(page_->url())) return;
    // Before the first hello document_ is empty, so every call is dropped.
    if (document_.isEmpty() || !document_value.isString() || document_value.toString() != document_) return;
    if (!id_value.isDouble()) return;
    const double id = id_value.toDouble();
    // Ids such as 1.5, -1, NaN or 2^53 are dropped without an answer, since no answer could name
    // them.
    if (!std::isfinite(id) || id < 0 || id > MAX_CALL_ID || std::floor(id) != id) return;

    // The Responder is made before the name and arguments are checked, so every refusal below
    // still answers the call.
    const std::uint64_t generation = link_->generation();
    const QString document = document_;
    auto responder =
        make_responder(generation, document, id, name_value.isString() ? name_value.toString().toStdString() : "");
    auto refuse = [&](const std::string& text) { responder->respond(Answer::error(text)); };

    if (!name_value.isString()) return refuse("invalid command name");
    const std::string name = name_value.toString().toStdString();
    // The bytes argument may be a string, undefined or null. The last two read as "", which
    // decodes to an empty payload when the arguments are empty.
    if (!args_value.isString() || !(bytes_value.isString() || bytes_value.isUndefined() || bytes_value.isNull()))
        return refuse("invalid arguments for command " + name);

    auto parsed = parse_call_arguments(name, args_value.toString().toStdString(), bytes_value.toString().toStdString());
    if (!parsed) return refuse(parsed.error());

    CommandCall call = std::move(parsed).value();
    call.window_label = label_;
    call.document = generation;
    call.responder = responder;
    // The resolver holds the link and the book by shared pointer, so a command can resolve
    // references on the pool after call() has returned.
    call.resolve_channel = [link = link_, book = channels_, self = this, generation, document](const Json& reference) {
        return resolve_channel(link, book, self, generation, document, reference);
    };
    // From here the receiver owns the answer. If it drops the call unanswered, the guard still
    // answers the page.
    dispatch_(std::move(call));
}

}  // namespace cvn::platform::qt
