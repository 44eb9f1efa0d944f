#pragma once

#include <QTcpSocket>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// A sender whose message was split waits (Nagle) for the ACK of the first piece before it sends the
// rest; a delayed ACK would hold that back for longer than the quiet time that ends a message. While a
// message is incomplete, ACK at once.
inline void quickAck(QTcpSocket* socket)
{
    const int on = 1;
    ::setsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}
