/*
 * Wraps Qt's asynchronous host lookup so that each object has at most one lookup outstanding, and
 * reduces its answer to the first IPv4 address or a failure. m_id holds the pending lookup's id,
 * or -1 when there is none. lookup, the callback, cancel and the destructor keep it in step.
 */
#include "cli/SystemResolver.h"

#include <QHostAddress>
#include <QHostInfo>

SystemResolver::SystemResolver(QObject* parent) : QObject(parent) {}

SystemResolver::~SystemResolver()
{
    cancel();
}

void SystemResolver::lookup(const QString& name, std::function<void(const Answer&)> done)
{
    // A new lookup drops the previous one, so that one's callback never runs.
    cancel();
    // The context object ends the connection with it: no answer reaches a resolver that is gone.
    m_id = QHostInfo::lookupHost(name, this, [this, done = std::move(done)](const QHostInfo& info) {
        // Cleared before done runs, so isPending is false inside it, and a done that starts
        // another lookup does not abort that new lookup.
        m_id = -1;
        Answer a;
        if (info.error() == QHostInfo::NoError) {
            // The device sockets are IPv4 only.
            for (const QHostAddress& address : info.addresses()) {
                if (address.protocol() == QAbstractSocket::IPv4Protocol) {
                    a.address = address.toString();
                    break;
                }
            }
            // A name that resolves only to IPv6 addresses counts as not found, like a name that
            // does not exist.
            if (a.address.isEmpty()) {
                a.notFound = true;
                a.error = QStringLiteral("the name has no IPv4 address");
            }
        } else {
            a.notFound = info.error() == QHostInfo::HostNotFound;
            a.error = info.errorString();
        }
        done(a);
    });
}

void SystemResolver::cancel()
{
    if (m_id >= 0)
        QHostInfo::abortHostLookup(m_id);
    m_id = -1;
}
