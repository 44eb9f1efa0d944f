#pragma once

// DNS messages as this client writes and reads them (RFC 1035, section 4): one A query out, and the
// header, first question and answer records of a reply in. Pure functions over bytes.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>

struct DnsQuestion
{
    QByteArray name;
    std::uint16_t type = 0;
    std::uint16_t qclass = 0;
};

struct DnsAnswer
{
    QByteArray name;
    std::uint16_t type = 0;
    std::uint16_t rrclass = 0;
    std::uint32_t ttl = 0;
    // Index of the record in its per-type list, or -1 when it was not stored in one.
    int tag = -1;
};

struct DnsMx
{
    std::uint16_t preference = 0;
    QByteArray exchange;
};

struct DnsReply
{
    static constexpr int kMaxAnswers = 50;
    static constexpr int kMaxAddresses = 50;
    static constexpr int kMaxMx = 50;
    static constexpr int kMaxPtr = 10;

    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::uint8_t replyCode = 0;
    std::uint8_t opcode = 0;
    bool aa = false;
    bool tc = false;
    bool ra = false;
    std::uint16_t qdCount = 0;
    std::uint16_t anCount = 0;
    std::uint16_t nsCount = 0;
    std::uint16_t arCount = 0;

    DnsQuestion question;
    // The first kMaxAnswers answer records; later ones are still read and stored by type.
    QList<DnsAnswer> answers;
    // A records: the four RDATA bytes as an IPv4 address in network byte order.
    std::array<std::uint32_t, kMaxAddresses> addresses{};
    int addressCount = 0;
    QList<DnsMx> mx;
    QList<QByteArray> ptr;
    // The last AAAA record's 16 bytes (zero when its RDLENGTH was not 16).
    std::array<std::uint8_t, 16> aaaa{};
};

namespace Dns {
constexpr int kMaxMessage = 512;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeMx = 15;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kClassIn = 1;
} // namespace Dns

// Whether RFC 1035 can carry the name: labels of 1 to 63 bytes, at most 253 bytes in all (one final
// "." allowed), not empty.
bool isSendableName(QByteArrayView name);

// The A query for `name` with identifier `id` and recursion desired; empty when the name cannot be
// sent.
QByteArray buildQuery(std::uint16_t id, QByteArrayView name);

// Reads a reply. Nothing: shorter than a header, not a response (QR 0), or malformed (a count or length
// running past the datagram, a compression pointer outside it or looping, a name too long); then *why,
// when given, says which in a few words for the operator ("truncated answer (record 2 of 2)").
std::optional<DnsReply> parseReply(QByteArrayView datagram, QString* why = nullptr);
