#pragma once

// What a simulated device sends on one connection. Normally each message goes to the socket whole, in
// one call. With --segment N it leaves in pieces of N bytes with a short gap between them, as over a slow
// link or a small MTU: the socket has TCP_NODELAY, so each piece is its own TCP segment, and the gap is a
// timer on the event loop, never a wait.

#include "SimTimers.h"

#include <QByteArray>
#include <functional>

class SimSocket;

class SimSender
{
public:
    SimSender(SimSocket* socket, int segment, qint64 gapNs);

    void send(const QByteArray& bytes);
    // Nothing waiting for its turn.
    bool idle() const { return m_queue.isEmpty(); }
    // Drops what has not gone out yet (the connection is ending).
    void clear();
    // Called once everything queued has gone out.
    std::function<void()> onDrained;

private:
    void write(const char* data, qsizetype size);
    void nextPiece();

    SimSocket* m_socket;
    int m_segment;
    qint64 m_gapNs;
    QByteArray m_queue;
    qsizetype m_offset = 0;
    SimTimer m_gap;
};
