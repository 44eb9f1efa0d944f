/*
 * Sends each message either straight to the socket or, when segmenting or splitting applies, as
 * pieces queued on a deque that nextPiece writes one at a time, with the m_gap timer spacing them.
 * nextPiece serves both as the immediate first write and as the timer's callback, and it calls
 * onDrained after the last queued piece is written.
 */
#include "SimSender.h"

#include "SimSocket.h"

SimSender::SimSender(SimSocket* socket, int segment, int splitAt, qint64 gapNs)
    : m_socket(socket), m_segment(segment), m_splitAt(splitAt), m_gapNs(gapNs), m_gap([this] { nextPiece(); })
{
}

void SimSender::send(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    // The direct write is taken only when nothing is queued, so a whole message never overtakes
    // pieces of an earlier one still waiting for their gap.
    if (m_segment <= 0 && (m_splitAt <= 0 || bytes.size() <= m_splitAt) && m_pieces.empty()) {
        m_socket->write(bytes.constData(), bytes.size());
        return;
    }
    // When pieces are already queued, the running gap timer reaches the new ones, so nextPiece is
    // not called again here.
    const bool busy = !m_pieces.empty();
    if (m_segment > 0) {
        for (qsizetype at = 0; at < bytes.size(); at += m_segment)
            m_pieces.push_back(bytes.mid(at, m_segment));
    } else if (m_splitAt > 0 && bytes.size() > m_splitAt) {
        m_pieces.push_back(bytes.left(m_splitAt));
        m_pieces.push_back(bytes.mid(m_splitAt));
    } else {
        m_pieces.push_back(bytes); // whole, after what is still going out
    }
    if (!busy)
        nextPiece(); // the first piece at once; the rest after the gaps
}

void SimSender::clear()
{
    m_gap.stop();
    m_pieces.clear();
}

void SimSender::nextPiece()
{
    if (m_pieces.empty())
        return;
    const QByteArray piece = std::move(m_pieces.front());
    m_pieces.pop_front();
    m_socket->write(piece.constData(), piece.size());
    if (!m_pieces.empty()) {
        m_gap.startNs(m_gapNs);
        return;
    }
    if (onDrained)
        onDrained();
}
