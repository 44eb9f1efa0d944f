#pragma once

// One listening TCP port of a simulated device, a plain socket on the process's epoll loop. Closing it is
// how a rebooting device refuses connections; while a session is open the device stops accepting and
// further connections wait in the backlog, as on a device that serves one session at a time.

#include "SimTimers.h"

#include <QHostAddress>
#include <QString>

#include <functional>
#include <memory>

class QSocketNotifier;

class Listener
{
public:
    // Called with each accepted connection's descriptor (non-blocking); the callee owns it.
    using Accept = std::function<void(int fd)>;

    explicit Listener(Accept onAccept);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Port 0 lets the system choose; port() then says which.
    bool open(const QHostAddress& address, quint16 port, QString* error);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    quint16 port() const { return m_port; }
    void setAccepting(bool on);

private:
    void onReadable();

    Accept m_onAccept;
    int m_fd = -1;
    quint16 m_port = 0;
    bool m_accepting = true;
    std::unique_ptr<QSocketNotifier> m_notifier;
    SimTimer m_retry; // out of descriptors: try again a moment later
};
