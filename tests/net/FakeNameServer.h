#pragma once

// A name server on 127.0.0.1 that a test answers by hand, and the replies it sends.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QStringList>
#include <QTest>
#include <QUdpSocket>

#include <arpa/inet.h>

inline constexpr int kWait = 5000;

inline quint32 ipv4(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

inline void putU16(QByteArray* b, int at, int v)
{
    (*b)[at] = static_cast<char>(v >> 8);
    (*b)[at + 1] = static_cast<char>(v & 0xFF);
}

// A reply to `query`: its header turned into a response with `rcode`, its question, and one A record
// per address (owner: pointer to the question's name).
inline QByteArray replyTo(const QByteArray& query, int rcode, const QStringList& addresses, int id = -1)
{
    QByteArray r = query;
    if (id >= 0)
        putU16(&r, 0, id);
    putU16(&r, 2, 0x8180 | rcode);                     // QR, RD, RA, RCODE
    putU16(&r, 6, static_cast<int>(addresses.size())); // ANCOUNT
    for (const QString& a : addresses) {
        r += QByteArray::fromHex("C00C 0001 0001 0000 0E10 0004"); // owner, A, IN, TTL 3600, RDLENGTH 4
        const quint32 addr = ipv4(qPrintable(a));
        r += QByteArray(reinterpret_cast<const char*>(&addr), 4);
    }
    return r;
}

// A loopback UDP server that the test answers by hand.
struct Responder
{
    QUdpSocket socket;
    QHostAddress peer;
    quint16 peerPort = 0;

    bool start() { return socket.bind(QHostAddress::LocalHost, 0); }
    QString port() const { return QString::number(socket.localPort()); }

    // The next query, with its sender remembered; empty when none comes.
    QByteArray nextQuery()
    {
        if (!QTest::qWaitFor([&] { return socket.hasPendingDatagrams(); }, kWait))
            return {};
        QByteArray d(1024, '\0');
        d.truncate(socket.readDatagram(d.data(), d.size(), &peer, &peerPort));
        return d;
    }
    void send(const QByteArray& datagram) { socket.writeDatagram(datagram, peer, peerPort); }
};
