#include "platform/qt/single_instance.h"

#include <cstdlib>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>

#include "platform/json.h"
#include "platform/linux/peer_credentials.h"

namespace cvn::platform::qt {
namespace {

constexpr int HAND_OVER_TIMEOUT_MS = 5000;
constexpr qint64 MAX_MESSAGE_BYTES = 1 << 20;
const QByteArray HAND_OVER_ACK = QByteArrayLiteral("ok\n");

}  // namespace

SingleInstance::SingleInstance(Handler handler, QObject* parent) : QObject(parent), handler_(std::move(handler)) {}

SingleInstance::~SingleInstance() { release(); }

std::string SingleInstance::encode(const std::vector<std::string>& arguments, const std::string& working_dir) {
    Json message = {{"arguments", arguments}, {"cwd", working_dir}};
    return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool SingleInstance::decode(const std::string& line, std::vector<std::string>& arguments, std::string& working_dir) {
    const Json message = Json::parse(line, nullptr, false);
    if (!message.is_object()) return false;
    const auto args = message.find("arguments");
    const auto cwd = message.find("cwd");
    if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string()) return false;
    arguments.clear();
    for (const auto& a : *args) {
        if (!a.is_string()) return false;
        arguments.push_back(a.get<std::string>());
    }
    working_dir = cwd->get<std::string>();
    return true;
}

Result<SingleInstance::Role> SingleInstance::start(const std::string& name, const std::vector<std::string>& arguments,
                                                   const std::string& working_dir) {
    auto dir = unix_socket::private_socket_dir(std::getenv("XDG_RUNTIME_DIR"));
    if (!dir) return fail("single instance: " + dir.error());
    path_ = QDir(QString::fromStdString(dir.value())).filePath(QString::fromStdString(name) + ".sock");

    // Two launches at once must not both decide to be the first.
    QLockFile lock(path_ + ".lock");
    lock.setStaleLockTime(0);
    if (!lock.tryLock(HAND_OVER_TIMEOUT_MS)) return fail("single instance: the instance lock is held by another launch");

    auto handed = hand_over(arguments, working_dir);
    if (!handed) return fail(handed.error());
    if (handed.value()) return Role::HandedOver;

    QLocalServer::removeServer(path_);  // a socket left by a process that is gone
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path_)) {
        const std::string error = server_->errorString().toStdString();
        delete server_;
        server_ = nullptr;
        return fail("single instance: unable to listen on " + path_.toStdString() + ": " + error);
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::on_connection);
    return Role::Primary;
}

Result<bool> SingleInstance::hand_over(const std::vector<std::string>& arguments, const std::string& working_dir) {
    QLocalSocket socket;
    socket.connectToServer(path_);
    if (!socket.waitForConnected(HAND_OVER_TIMEOUT_MS)) return false;  // nobody there (or a stale socket)
    if (!unix_socket::peer_is_same_user(int(socket.socketDescriptor())))
        return fail("single instance: the socket " + path_.toStdString() + " belongs to another user");
    socket.write(QByteArray::fromStdString(encode(arguments, working_dir)));
    if (!socket.waitForBytesWritten(HAND_OVER_TIMEOUT_MS))
        return fail("single instance: the running instance does not answer");
    QByteArray reply;
    while (!reply.contains('\n') && reply.size() < 64) {
        if (!socket.waitForReadyRead(HAND_OVER_TIMEOUT_MS))
            return fail("single instance: the running instance does not answer");
        reply += socket.readAll();
    }
    if (!reply.startsWith(HAND_OVER_ACK)) return fail("single instance: the running instance refused the launch");
    return true;
}

void SingleInstance::on_connection() {
    while (server_ && server_->hasPendingConnections()) {
        QLocalSocket* peer = server_->nextPendingConnection();
        if (!peer) break;
        if (!unix_socket::peer_is_same_user(int(peer->socketDescriptor()))) {
            peer->abort();
            peer->deleteLater();
            continue;
        }
        auto* buffer = new QByteArray;
        auto* timer = new QTimer(peer);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, peer, [peer]() { peer->abort(); });
        timer->start(HAND_OVER_TIMEOUT_MS);
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        connect(peer, &QObject::destroyed, peer, [buffer]() { delete buffer; });
        connect(peer, &QLocalSocket::readyRead, this, [this, peer, buffer, timer]() {
            *buffer += peer->readAll();
            if (buffer->size() > MAX_MESSAGE_BYTES) return peer->abort();
            const qsizetype end = buffer->indexOf('\n');
            if (end < 0) return;
            timer->stop();
            std::vector<std::string> arguments;
            std::string cwd;
            if (!decode(buffer->left(end).toStdString(), arguments, cwd)) return peer->abort();
            if (handler_) handler_(arguments, cwd);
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
    QLocalServer::removeServer(path_);
}

}  // namespace cvn::platform::qt
