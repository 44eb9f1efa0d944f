#include "SimSender.h"

#include <QTcpSocket>
#include <sys/socket.h>

SimSender::SimSender(QTcpSocket* socket, int segment, qint64 gapNs)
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
    // Straight to the socket while nothing waits in Qt's write buffer (every reply of a transfer): the
    // buffer would only copy the reply and flush it at once. What the system does not take goes the
    // usual way, behind what was sent.
    if (m_socket->bytesToWrite() == 0 && m_socket->state() == QAbstractSocket::ConnectedState) {
        const ssize_t n =
            ::send(int(m_socket->socketDescriptor()), data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == size)
            return;
        if (n > 0) {
            data += n;
            size -= n;
        }
    }
    m_socket->write(data, size);
    m_socket->flush();
}
