#pragma once

#include "net/DnsMessage.h"
#include "net/IDnsClient.h"
#include "net/TAsyncSocket.h"

#include <QObject>
#include <QString>
#include <array>
#include <cstdint>

// Non-blocking DNS client: one A query per lookup, as one UDP datagram to the server named by
// Addr/Port, and the first matching reply reported through OnRequestDone. No time-out and no
// retransmission: the caller bounds the wait and calls Cancel.
//
// A reply is taken only when it comes from the server and port asked, carries the identifier of the
// outstanding request and reads cleanly; anything else is ignored without an event (a good reply may
// still follow), but why the last unreadable one was refused is kept for lastErrorText().
//
// Of a reply's A records, those the loader never connects to (isNeverConnectAddress) are skipped. A
// successful reply holding no other address ends the lookup as a failure (EPERM) that names them.
class TDnsQuery : public QObject, public IDnsClient
{
    Q_OBJECT
public:
    explicit TDnsQuery(QObject* parent = nullptr);
    ~TDnsQuery() override;

    void setAddr(const QString& addr) override { m_addr = addr; }
    QString addr() const override { return m_addr; }
    void setPort(const QString& port) override { m_port = port; }
    QString port() const override { return m_port; }

    // A socket failure while sending (a server address that is not dotted, for one) is reported by
    // OnRequestDone with a non-zero error on a later turn of the event loop; see lastErrorText().
    std::uint16_t LookupHost(const QByteArray& name, bool* refused = nullptr) override;
    void Cancel() override;

    std::uint8_t ReplyCode() const override { return m_reply.replyCode; }
    // The usable addresses of the last accepted reply, in its order.
    std::uint32_t ResultAddress(int index) const override;
    int ResultAddressCount() const override { return m_usableCount; }

    // Whether a lookup is waiting for its reply.
    bool isPending() const { return m_pending; }
    // The request counter: the number of the last lookup sent.
    std::uint16_t requestId() const { return m_requestId; }
    // The last accepted reply as it came (header fields, question, answer table with every A record, MX,
    // PTR and AAAA stores).
    const DnsReply& reply() const { return m_reply; }
    // Length of the last accepted reply; -1 from sending a query until its reply is accepted.
    int replyLength() const { return m_replyLength; }
    // What went wrong with the current lookup, empty while nothing did: a socket failure, a reply that
    // came but could not be read, or an answer of addresses the loader never connects to. A new lookup
    // clears it; an accepted reply replaces it. Cancel keeps it, so a caller that gives up can say why.
    QString lastErrorText() const { return m_lastErrorText; }

private:
    void onDataAvailable(std::uint16_t error);
    void abortSocket();
    void accept(DnsReply reply, int length);
    void reportDone(std::uint16_t error);

    TAsyncSocket m_socket;
    QString m_addr;
    QString m_port = QStringLiteral("53");
    std::uint16_t m_requestId = 0;
    bool m_pending = false;
    // Changes with every lookup and cancel, so a posted failure of an earlier lookup is dropped.
    quint64 m_serial = 0;
    std::uint32_t m_serverAddr = 0;
    std::uint16_t m_serverPort = 0;
    DnsReply m_reply;
    std::array<std::uint32_t, DnsReply::kMaxAddresses> m_usable{};
    int m_usableCount = 0;
    int m_replyLength = 0;
    QString m_lastErrorText;
};
