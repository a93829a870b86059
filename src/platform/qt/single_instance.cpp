/*
 * Keeps one process per user answering later launches. start tries two places in turn, the
 * abstract socket and then a socket file in a private per-user directory. At each place claim
 * first tries hand_over, which passes this launch's arguments to a process already listening. It
 * listens itself only when nobody answers. The hand-over is one JSON line built by encode and read
 * by decode. The listener passes the decoded arguments to the handler, then replies "ok\n".
 * server_, place_ and address_ record where this process listens. release closes that server and
 * removes the socket file. start calls release first, so a repeated start replaces the earlier
 * claim.
 */
#include "platform/qt/single_instance.h"

#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>

#include "platform/json.h"

namespace cvn::platform::qt {
namespace {

// One time limit for every wait: connecting, writing, reading the reply, the listener's wait for a
// whole message, and the wait for the instance lock file.
constexpr int HAND_OVER_TIMEOUT_MS = 5000;
// The listener aborts a peer once more than 1 MiB (1 << 20 bytes) has arrived without a newline.
constexpr qint64 MAX_MESSAGE_BYTES = 1 << 20;
const QByteArray HAND_OVER_ACK = QByteArrayLiteral("ok\n");

}  // namespace

SingleInstance::SingleInstance(Handler handler, QObject* parent, SingleInstancePlaces places)
    : QObject(parent), handler_(std::move(handler)), places_(std::move(places)) {}

SingleInstance::~SingleInstance() { release(); }

std::string SingleInstance::encode(const std::vector<std::string>& arguments, const std::string& working_dir) {
    Json message = {{"arguments", arguments}, {"cwd", working_dir}};
    // Compact dump (-1) writes no newline inside the object, so the appended "\n" is the only one
    // and marks the message's end. error_handler_t::replace turns invalid UTF-8 into the
    // replacement character instead of throwing.
    return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool SingleInstance::decode(const std::string& line, std::vector<std::string>& arguments, std::string& working_dir) {
    // With exceptions off, bad JSON parses to a discarded value, which is not an object, so it is
    // refused here.
    const Json message = Json::parse(line, nullptr, false);
    if (!message.is_object()) return false;
    const auto args = message.find("arguments");
    const auto cwd = message.find("cwd");
    // Both keys are required with the right types; any other keys are ignored.
    if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string()) return false;
    arguments.clear();
    for (const auto& a : *args) {
        // One non-string element refuses the whole message, although `arguments` may already hold
        // the elements before it.
        if (!a.is_string()) return false;
        arguments.push_back(a.get<std::string>());
    }
    working_dir = cwd->get<std::string>();
    return true;
}

Result<SingleInstance::Role> SingleInstance::start(const std::string& name, const std::vector<std::string>& arguments,
                                                   const std::string& working_dir) {
    release();
    problem_.clear();
    std::vector<std::string> refused;
    // Turns claim's outcome into start's answer. An error fails start; HandedOver or Listening
    // ends start. Taken only records why and returns nullopt, so start goes on to the next place.
    auto settle = [&](const Place& place, Result<Outcome> outcome, const std::string& why) -> std::optional<Result<Role>> {
        if (!outcome) return Result<Role>(fail(outcome.error()));
        if (outcome.value() == Outcome::HandedOver) return Result<Role>(Role::HandedOver);
        if (outcome.value() == Outcome::Listening) {
            place_ = place;
            address_ = place.abstract ? "@" + place.name : place.name;
            return Result<Role>(Role::Primary);
        }
        refused.push_back(why);
        return std::nullopt;
    };

    if (places_.abstract_socket) {
        // The name carries the user id, so each user gets a different abstract name; "@" is
        // prefixed only in address_.
        const Place place{QString::fromStdString("corvane-" + std::to_string(getuid()) + "-" + name), true};
        std::string why;
        auto outcome = claim(place, arguments, working_dir, why);
        if (auto role = settle(place, std::move(outcome), why)) return std::move(*role);
    }

    // The socket file is tried when the abstract socket is off or another user holds its name.
    if (auto dir = unix_socket::private_socket_dir(places_.roots); !dir) {
        refused.push_back(dir.error());
    } else {
        const Place place{QDir(QString::fromStdString(dir.value())).filePath(QString::fromStdString(name) + ".sock"),
                          false};
        // Two launches at once must not both decide to be the first.
        QLockFile lock(place.name + ".lock");
        lock.setStaleLockTime(0);
        // The lock is released when `lock` leaves scope, after claim has either handed over or
        // started listening.
        if (!lock.tryLock(HAND_OVER_TIMEOUT_MS)) {
            refused.push_back("the instance lock " + place.name.toStdString() + ".lock is held by another launch");
        } else {
            std::string why;
            auto outcome = claim(place, arguments, working_dir, why);
            if (auto role = settle(place, std::move(outcome), why)) return std::move(*role);
        }
    }

    // Neither place worked, yet start still answers Primary. With two reasons the text reads "...:
    // first; second".
    problem_ = "second launches will not be answered";
    for (std::size_t i = 0; i < refused.size(); ++i) problem_ += (i ? "; " : ": ") + refused[i];
    return Role::Primary;
}

Result<SingleInstance::Outcome> SingleInstance::claim(const Place& place, const std::vector<std::string>& arguments,
                                                      const std::string& working_dir, std::string& why) {
    const std::string where = place.abstract ? "the socket @" + place.name.toStdString() : place.name.toStdString();
    // Twice: a launch that lost the race to listen finds the winner listening.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool taken = false;
        auto handed = hand_over(place, arguments, working_dir, taken);
        // Only a listener that accepts the connection but does not answer makes this fail, and
        // with it start.
        if (!handed) return fail(handed.error());
        if (handed.value()) return Outcome::HandedOver;
        if (taken) {
            why = where + " belongs to another user";
            return Outcome::Taken;
        }
        // Only a socket file can be left behind; an abstract name has no file.
        if (!place.abstract) QLocalServer::removeServer(place.name);  // a socket left by a process that is gone
        auto* server = new QLocalServer(this);
        server->setSocketOptions(place.abstract ? QLocalServer::AbstractNamespaceOption
                                                : QLocalServer::UserAccessOption);
        if (server->listen(place.name)) {
            server_ = server;
            listening_ = true;
            connect(server_, &QLocalServer::newConnection, this, &SingleInstance::on_connection);
            return Outcome::Listening;
        }
        why = "unable to listen on " + where + ": " + server->errorString().toStdString();
        delete server;
    }
    return Outcome::Taken;
}

Result<bool> SingleInstance::hand_over(const Place& place, const std::vector<std::string>& arguments,
                                       const std::string& working_dir, bool& taken) {
    taken = false;
    QLocalSocket socket;
    if (place.abstract) socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket.connectToServer(place.name);
    // False with `taken` unset tells claim that nobody listens, so it may listen itself.
    if (!socket.waitForConnected(HAND_OVER_TIMEOUT_MS)) return false;  // nobody there (or a stale socket)
    if (!unix_socket::peer_is_same_user(int(socket.socketDescriptor()))) {
        taken = true;
        return false;
    }
    socket.write(QByteArray::fromStdString(encode(arguments, working_dir)));
    if (!socket.waitForBytesWritten(HAND_OVER_TIMEOUT_MS))
        return fail("single instance: the running instance does not answer");
    QByteArray reply;
    // Reads until a newline or 64 bytes, whichever comes first. The reply must then start with the
    // acknowledgement.
    while (!reply.contains('\n') && reply.size() < 64) {
        if (!socket.waitForReadyRead(HAND_OVER_TIMEOUT_MS))
            return fail("single instance: the running instance does not answer");
        reply += socket.readAll();
    }
    if (!reply.startsWith(HAND_OVER_ACK)) return fail("single instance: the running instance refused the launch");
    return true;
}

void SingleInstance::on_connection() {
    // Takes every pending connection, since one newConnection signal may stand for several.
    while (server_ && server_->hasPendingConnections()) {
        QLocalSocket* peer = server_->nextPendingConnection();
        if (!peer) break;
        // A peer of another user is aborted before anything is read from it.
        if (!unix_socket::peer_is_same_user(int(peer->socketDescriptor()))) {
            peer->abort();
            peer->deleteLater();
            continue;
        }
        // The buffer lives on the heap for the lambdas; the destroyed connection below frees it
        // with the peer.
        auto* buffer = new QByteArray;
        // The timer is the peer's child and aborts a peer that sends no full line in time.
        auto* timer = new QTimer(peer);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, peer, [peer]() { peer->abort(); });
        timer->start(HAND_OVER_TIMEOUT_MS);
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        connect(peer, &QObject::destroyed, peer, [buffer]() { delete buffer; });
        connect(peer, &QLocalSocket::readyRead, this, [this, peer, buffer, timer]() {
            *buffer += peer->readAll();
            // Aborting and returning leaves later data unprocessed, so the buffer never grows far
            // past the cap.
            if (buffer->size() > MAX_MESSAGE_BYTES) return peer->abort();
            const qsizetype end = buffer->indexOf('\n');
            if (end < 0) return;
            // Stopped only once a whole line is there; bytes after the newline are ignored.
            timer->stop();
            std::vector<std::string> arguments;
            std::string cwd;
            if (!decode(buffer->left(end).toStdString(), arguments, cwd)) return peer->abort();
            if (handler_) handler_(arguments, cwd);
            // The acknowledgement goes out after the handler has returned, so the second launch
            // ends only once the arguments were taken.
            peer->write(HAND_OVER_ACK);
            peer->flush();
            peer->disconnectFromServer();
        });
    }
}

void SingleInstance::release() {
    if (!server_) return;
    server_->close();
    delete server_;
    server_ = nullptr;
    listening_ = false;
    // Removing the file lets the next launch listen at once instead of finding a socket nobody
    // answers.
    if (!place_.abstract) QLocalServer::removeServer(place_.name);
}

}  // namespace cvn::platform::qt
