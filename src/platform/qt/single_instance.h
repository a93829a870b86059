// SingleInstance: one running process per user, whatever the environment of
// a launch. The first process listens on a local socket; a later launch
// connects, hands over its arguments and working directory, waits for the
// acknowledgement and ends. Both sides accept only a peer of the same user.
//
// The socket's place follows from the user id alone: the abstract socket
// "corvane-<uid>-<name>" (Linux), and when another user holds that name, a
// socket in the private per-user directory (platform/linux/peer_credentials.h).
// When neither can be used the process runs on without answering second
// launches and says why (problem()); that is never a reason to fail start-up.
// Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "platform/linux/peer_credentials.h"
#include "platform/result.h"

class QLocalServer;

namespace cvn::platform::qt {

struct SingleInstancePlaces {
    bool abstract_socket = true;
    unix_socket::SocketRoots roots;
};

class SingleInstance : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const std::vector<std::string>& arguments, const std::string& working_dir)>;
    enum class Role { Primary, HandedOver };

    explicit SingleInstance(Handler handler, QObject* parent = nullptr, SingleInstancePlaces places = {});
    ~SingleInstance() override;

    // `name` names the socket (the app identifier). HandedOver: another
    // process of this user runs and took our arguments. Fails only when that
    // process takes the connection but does not answer.
    Result<Role> start(const std::string& name, const std::vector<std::string>& arguments,
                       const std::string& working_dir);
    void release();
    // Where this process listens ("@corvane-0-<name>" for the abstract
    // socket, a path otherwise); empty when it does not.
    QString address() const { return listening_ ? address_ : QString(); }
    // Why second launches are not answered; empty while they are.
    const std::string& problem() const { return problem_; }

    // The hand-over message: {"arguments": [...], "cwd": "..."} plus "\n".
    static std::string encode(const std::vector<std::string>& arguments, const std::string& working_dir);
    static bool decode(const std::string& line, std::vector<std::string>& arguments, std::string& working_dir);

private:
    enum class Outcome { Listening, HandedOver, Taken };
    struct Place {
        QString name;  // the abstract name, or the socket path
        bool abstract = false;
    };
    Result<Outcome> claim(const Place& place, const std::vector<std::string>& arguments,
                          const std::string& working_dir, std::string& why);
    // True: handed over; false: nobody of ours listens there (`taken` when
    // someone else does).
    Result<bool> hand_over(const Place& place, const std::vector<std::string>& arguments,
                           const std::string& working_dir, bool& taken);
    void on_connection();

    Handler handler_;
    SingleInstancePlaces places_;
    QString address_;
    Place place_;
    bool listening_ = false;
    std::string problem_;
    QLocalServer* server_ = nullptr;
};

}  // namespace cvn::platform::qt
