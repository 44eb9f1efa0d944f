#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>

// What the connection start needs of the DNS query client. TDnsQuery is the real one.
class IDnsClient
{
public:
    virtual ~IDnsClient() = default;

    // Server to ask, dotted IPv4; its UDP port is "53" unless changed.
    virtual void setAddr(const QString& addr) = 0;
    virtual QString addr() const = 0;
    virtual void setPort(const QString& port) = 0;
    virtual QString port() const = 0;

    // Sends an A query for the name (its bytes as typed); returns the request number. A name that
    // RFC 1035 cannot carry is not sent: the result is 0 and *refused is set.
    virtual std::uint16_t LookupHost(const QByteArray& name, bool* refused = nullptr) = 0;
    // Drops an outstanding lookup: its reply, if any, is never reported.
    virtual void Cancel() = 0;

    virtual std::uint8_t ReplyCode() const = 0;
    // Address number `index` of the last accepted reply, network byte order; 0 outside 0..49. Only
    // addresses the loader may connect to are listed (isNeverConnectAddress in connect/AddressEntry.h).
    virtual std::uint32_t ResultAddress(int index) const = 0;
    // How many such addresses the last accepted reply held.
    virtual int ResultAddressCount() const = 0;

    // Raised once per accepted reply (error 0) or per socket error (its errno); a successful answer
    // holding only addresses the loader never connects to is an error (EPERM).
    std::function<void(std::uint16_t error)> OnRequestDone;
};
