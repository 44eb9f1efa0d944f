#include "SimSender.h"

#include "SimSocket.h"

SimSender::SimSender(SimSocket* socket, int segment, qint64 gapNs)
    : m_socket(socket), m_segment(segment), m_gapNs(gapNs), m_gap([this] { nextPiece(); })
{
}

void SimSender::send(const QByteArray& bytes)
{
    if (m_segment <= 0) {
        write(bytes.constData(), bytes.size());
        return;
    }
    const bool busy = !m_queue.isEmpty();
    m_queue.append(bytes);
    if (!busy)
        nextPiece(); // the first piece at once; the rest after the gaps
}

void SimSender::clear()
{
    m_gap.stop();
    m_queue.clear();
    m_offset = 0;
}

void SimSender::nextPiece()
{
    const qsizetype n = qMin<qsizetype>(m_segment, m_queue.size() - m_offset);
    write(m_queue.constData() + m_offset, n);
    m_offset += n;
    if (m_offset < m_queue.size()) {
        m_gap.startNs(m_gapNs);
        return;
    }
    m_queue.clear();
    m_offset = 0;
    if (onDrained)
        onDrained();
}

void SimSender::write(const char* data, qsizetype size)
{
    m_socket->write(data, size);
}
