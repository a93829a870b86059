// SingleInstance: one running process per user. The first process listens on
// a local socket in the user's private runtime directory; a later launch
// connects, hands over its arguments and working directory, waits for the
// acknowledgement and ends. Both sides accept only a peer of the same user.
// Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "platform/result.h"

class QLocalServer;
class QLocalSocket;

namespace cvn::platform::qt {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const std::vector<std::string>& arguments, const std::string& working_dir)>;
    enum class Role { Primary, HandedOver };

    explicit SingleInstance(Handler handler, QObject* parent = nullptr);
    ~SingleInstance() override;

    // `name` names the socket (the app identifier). HandedOver: another
    // process of this user runs and took our arguments.
    Result<Role> start(const std::string& name, const std::vector<std::string>& arguments,
                       const std::string& working_dir);
    void release();
    QString socket_path() const { return path_; }

    // The hand-over message: {"arguments": [...], "cwd": "..."} plus "\n".
    static std::string encode(const std::vector<std::string>& arguments, const std::string& working_dir);
    static bool decode(const std::string& line, std::vector<std::string>& arguments, std::string& working_dir);

private:
    Result<bool> hand_over(const std::vector<std::string>& arguments, const std::string& working_dir);
    void on_connection();

    Handler handler_;
    QString path_;
    QLocalServer* server_ = nullptr;
};

}  // namespace cvn::platform::qt
