/*
 * Runs one DNS A lookup at a time over a TAsyncSocket. LookupHost builds the query, connects to
 * the configured server and sends it. The socket's data callback then passes each datagram to
 * onDataAvailable, which filters by peer, parse result and request id before accept picks the
 * usable addresses. Each outcome reaches OnRequestDone through reportDone, or through a queued
 * lambda when sending fails. Cancel and every new lookup bump m_serial, so a queued failure from
 * an older lookup is dropped. abortSocket detaches the data handler while the socket aborts.
 */
#include "net/TDnsQuery.h"

#include "connect/AddressEntry.h"
#include "net/ESocketException.h"

#include <QLoggingCategory>
#include <QMetaObject>
#include <QStringList>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

namespace {
// Every message in this file is debug level, so all of them are off unless the logging rules
// enable this category.
Q_LOGGING_CATEGORY(lcDns, "qb47ldx.dns", QtWarningMsg)

QString dottedText(std::uint32_t networkOrder)
{
    // Reads the bytes in memory order, which for a network-order value is dotted order: wire bytes
    // 10 0 0 1 print as 10.0.0.1.
    const auto* b = reinterpret_cast<const std::uint8_t*>(&networkOrder);
    return QStringLiteral("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]);
}
} // namespace

TDnsQuery::TDnsQuery(QObject* parent) : QObject(parent)
{
    // The callback captures this, so the destructor detaches it before the socket member is
    // destroyed.
    m_socket.OnDataAvailable = [this](std::uint16_t error) { onDataAvailable(error); };
}

TDnsQuery::~TDnsQuery()
{
    m_socket.OnDataAvailable = nullptr;
}

std::uint16_t TDnsQuery::LookupHost(const QByteArray& name, bool* refused)
{
    if (refused)
        *refused = false;
    // A new lookup replaces the outstanding one, also when its name is refused.
    Cancel();
    m_lastErrorText.clear();
    // The id is computed here but committed only once the name is accepted, so a refused name
    // leaves the counter unchanged; after 65535 it wraps to 0.
    const QByteArray query = buildQuery(static_cast<std::uint16_t>(m_requestId + 1), name);
    if (query.isEmpty()) {
        qCDebug(lcDns) << "name refused:" << name;
        if (refused)
            *refused = true;
        return 0;
    }
    ++m_requestId;
    m_replyLength = -1;
    // Captured before any socket call; the queued failure compares against it.
    const quint64 serial = m_serial;
    try {
        m_socket.setProto(QStringLiteral("udp"));
        m_socket.setPort(m_port);
        m_socket.setAddr(m_addr);
        m_socket.Connect();
        // Kept so that onDataAvailable can drop datagrams from any other address or port.
        m_serverAddr = m_socket.resolvedAddr();
        m_serverPort = m_socket.resolvedPort();
        // Set before Send; if Send throws, the catch clears it again.
        m_pending = true;
        m_socket.Send(query.constData(), static_cast<int>(query.size()));
        qCDebug(lcDns) << "query" << m_requestId << "for" << name << "to" << m_addr << m_port;
    } catch (const ESocketException& e) {
        m_pending = false;
        m_lastErrorText = e.text();
        // When the socket has no error number, EINVAL is reported so the caller still sees a
        // non-zero code.
        const int code = m_socket.LastError() != 0 ? m_socket.LastError() : EINVAL;
        qCDebug(lcDns) << "query not sent:" << e.text();
        // abortSocket rather than Cancel, so m_serial still equals the captured serial and the
        // queued report is delivered.
        abortSocket();
        // Reported after the caller's call has returned, like every other outcome of a lookup.
        QMetaObject::invokeMethod(
            this,
            [this, serial, code] {
                // Drops the report when a later lookup or Cancel has changed the serial, or when
                // no handler is set.
                if (serial != m_serial || !OnRequestDone)
                    return;
                try {
                    // The handler is copied first so it stays alive if the call replaces
                    // OnRequestDone.
                    auto handler = OnRequestDone;
                    handler(static_cast<std::uint16_t>(code));
                } catch (...) {
                    qCDebug(lcDns) << "request-done handler failed";
                }
            },
            Qt::QueuedConnection);
    }
    // A send failure still returns the new id, because the failure arrives later through
    // OnRequestDone.
    return m_requestId;
}

void TDnsQuery::Cancel()
{
    // With m_pending clear, any datagram that still arrives is read and discarded.
    m_pending = false;
    ++m_serial;
    abortSocket();
}

void TDnsQuery::abortSocket()
{
    // The handler is moved aside so Abort cannot re-enter onDataAvailable, then restored for the
    // next lookup.
    auto handler = std::move(m_socket.OnDataAvailable);
    m_socket.OnDataAvailable = nullptr;
    try {
        m_socket.Abort();
    } catch (const ESocketException& e) {
        qCDebug(lcDns) << "abort:" << e.text();
    }
    m_socket.OnDataAvailable = std::move(handler);
}

std::uint32_t TDnsQuery::ResultAddress(int index) const
{
    if (index < 0 || index >= m_usableCount)
        return 0;
    return m_usable[static_cast<std::size_t>(index)];
}

void TDnsQuery::onDataAvailable(std::uint16_t error)
{
    char datagram[Dns::kMaxMessage];
    std::uint32_t fromAddr = 0;
    std::uint16_t fromPort = 0;
    // The datagram is read before the pending check so that late or stray data is drained from the
    // socket, not left queued.
    const int n = m_socket.ReceiveFrom(datagram, sizeof datagram, &fromAddr, &fromPort);
    if (!m_pending)
        return;
    if (error != 0) {
        m_pending = false;
        reportDone(error);
        return;
    }
    if (n < 0) {
        const int code = m_socket.LastError();
        // No error, would-block or an interruption means nothing was lost, so the lookup keeps
        // waiting.
        if (code == 0 || code == EAGAIN || code == EWOULDBLOCK || code == EINTR)
            return;
        // The server's port refused the query (an ICMP answer), or the network failed it: no reply will
        // come, so the lookup ends now with the system's reason rather than never.
        m_pending = false;
        m_lastErrorText = QStringLiteral("Error %1 in function Receive: %2")
                              .arg(code)
                              .arg(QString::fromLatin1(strerrordesc_np(code)));
        qCDebug(lcDns) << "query failed:" << m_lastErrorText;
        reportDone(static_cast<std::uint16_t>(code));
        return;
    }
    if (fromAddr != m_serverAddr || fromPort != m_serverPort) {
        qCDebug(lcDns) << "reply from another peer ignored";
        return;
    }
    QString why;
    std::optional<DnsReply> reply = parseReply(QByteArrayView(datagram, n), &why);
    if (!reply) {
        // Dropped, as a good reply may still follow; kept, so that a time-out can say one did come.
        m_lastErrorText = QStringLiteral("a reply came from %1:%2 but could not be read: %3")
                              .arg(dottedText(fromAddr))
                              .arg(fromPort)
                              .arg(why);
        qCDebug(lcDns) << m_lastErrorText;
        return;
    }
    // A late answer to an earlier lookup, such as id 4 while id 5 is pending, is ignored.
    if (reply->id != m_requestId) {
        qCDebug(lcDns) << "reply" << reply->id << "to another request ignored";
        return;
    }
    accept(std::move(*reply), n);
}

void TDnsQuery::accept(DnsReply reply, int length)
{
    m_reply = std::move(reply);
    m_replyLength = length;
    m_pending = false;
    m_lastErrorText.clear();
    // The usable list is rebuilt from zero for each accepted reply, so a previous reply's
    // addresses never carry over.
    m_usableCount = 0;
    QStringList refused;
    for (int i = 0; i < m_reply.addressCount; ++i) {
        const std::uint32_t a = m_reply.addresses[static_cast<std::size_t>(i)];
        // The check takes host order, while m_usable and dottedText keep network order.
        if (isNeverConnectAddress(ntohl(a)))
            refused.append(dottedText(a));
        else
            m_usable[static_cast<std::size_t>(m_usableCount++)] = a;
    }
    qCDebug(lcDns) << "reply" << m_reply.id << "rcode" << m_reply.replyCode << "addresses"
                   << m_reply.addressCount << "refused" << refused;
    std::uint16_t error = 0;
    // Blocking resolvers answer 0.0.0.0 with success: that is no address to use, and not "not found".
    if (m_reply.replyCode == 0 && m_usableCount == 0 && !refused.isEmpty()) {
        // With refused addresses a and b, last is b and the list keeps a, giving "a and b"; three
        // give "a, b and c".
        const QString last = refused.takeLast();
        m_lastErrorText =
            refused.isEmpty()
                ? QStringLiteral("the name server answered %1, an address the loader never connects to")
                      .arg(last)
                : QStringLiteral("the name server answered %1 and %2, addresses the loader never connects to")
                      .arg(refused.join(QLatin1String(", ")), last);
        // EPERM makes the lookup fail even though the server answered with success.
        error = EPERM;
    }
    reportDone(error);
}

void TDnsQuery::reportDone(std::uint16_t error)
{
    if (OnRequestDone) {
        // Copied for the same reason as in the queued report: the call may reassign OnRequestDone.
        auto handler = OnRequestDone;
        handler(error);
    }
}
