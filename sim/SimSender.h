#pragma once

// What a simulated device sends on one connection. Normally each message goes to the socket whole, in
// one call. With --segment N it leaves in pieces of N bytes, with --split-at K in two pieces cut after
// byte K, with a gap between the pieces, as over a slow link or a small MTU. The socket has TCP_NODELAY
// and each piece is its own write, so each piece is its own TCP segment; the gap is a timer on the event
// loop, never a wait. Pieces never span two messages.

#include "SimTimers.h"

#include <QByteArray>
#include <deque>
#include <functional>

class SimSocket;

class SimSender
{
public:
    // segment: pieces of this many bytes (0: off); splitAt: one cut after this many bytes (0: off).
    SimSender(SimSocket* socket, int segment, int splitAt, qint64 gapNs);

    void send(const QByteArray& bytes);
    // Nothing waiting for its turn: whatever was sent has been handed to the socket whole.
    bool idle() const { return m_pieces.empty(); }
    // Drops what has not gone out yet (the connection is ending).
    void clear();
    // Called once everything queued has gone out.
    std::function<void()> onDrained;

private:
    void nextPiece();

    SimSocket* m_socket;
    int m_segment;
    int m_splitAt;
    qint64 m_gapNs;
    std::deque<QByteArray> m_pieces;
    SimTimer m_gap;
};
