// Owning pointers to Qt objects that are released with deleteLater, so an
// object (a reply, a timer, a socket) may be dropped from inside one of its
// own signals.
#pragma once

#include <memory>

#include <QObject>

namespace cvn::platform::qt {

struct DeleteLater {
    void operator()(QObject* object) const {
        if (object) object->deleteLater();
    }
};

template <class T>
using LaterPtr = std::unique_ptr<T, DeleteLater>;

}  // namespace cvn::platform::qt
