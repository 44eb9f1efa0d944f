#include "net/DnsMessage.h"

#include "net/ByteReader.h"

#include <cstring>

namespace {

constexpr int kHeaderSize = 12;
constexpr int kMaxLabel = 63;
constexpr int kMaxNameText = 253;
// Longest dotted text a reply's name may expand to, and the most pointers followed for one name.
constexpr qsizetype kMaxReadName = 255;
constexpr int kMaxPointerHops = 128;

enum class NameError
{
    None,
    Truncated,
    PointerOutside,
    PointerLoop,
    TooLong,
};

// A name at the cursor (RFC 1035, 4.1.4). Labels are joined with "."; a label followed by a pointer reads
// as the label, a dot and the name the pointer leads to. The cursor ends after the name's bytes in place
// (after the first pointer, if any).
NameError readName(ByteReader& in, QByteArray* out)
{
    out->clear();
    qsizetype p = in.position();
    qsizetype resume = -1;
    int hops = 0;
    for (;;) {
        std::uint8_t b = 0;
        if (!in.peekAt(p, &b))
            return NameError::Truncated;
        if (b >= 0xC0) {
            std::uint8_t low = 0;
            if (!in.peekAt(p + 1, &low))
                return NameError::Truncated;
            const qsizetype target = qsizetype{b & 0x3F} << 8 | low;
            if (target >= in.size())
                return NameError::PointerOutside;
            if (++hops > kMaxPointerHops)
                return NameError::PointerLoop;
            if (resume < 0)
                resume = p + 2;
            p = target;
            continue;
        }
        ++p;
        if (b == 0)
            break;
        const QByteArrayView label = in.slice(p, b);
        if (label.size() != b)
            return NameError::Truncated;
        out->append(label);
        p += b;
        std::uint8_t next = 0;
        if (!in.peekAt(p, &next))
            return NameError::Truncated;
        if (next != 0)
            out->append('.');
        if (out->size() > kMaxReadName)
            return NameError::TooLong;
    }
    return in.seek(resume >= 0 ? resume : p) ? NameError::None : NameError::Truncated;
}

// Records why a reply is refused, when the caller asked; every use returns false.
struct Why
{
    QString* out = nullptr;

    bool fail(const QString& text) const
    {
        if (out)
            *out = text;
        return false;
    }
    // `part` is "question" or "answer"; a name running past the datagram reads as that part cut short.
    bool name(NameError e, const char* part, const QString& where = {}) const
    {
        switch (e) {
        case NameError::None:
            return true;
        case NameError::Truncated:
            return fail(QStringLiteral("truncated %1%2").arg(QLatin1String(part), where));
        case NameError::PointerOutside:
            return fail(QStringLiteral("%1 name: compression pointer outside the message%2")
                            .arg(QLatin1String(part), where));
        case NameError::PointerLoop:
            return fail(
                QStringLiteral("%1 name: compression pointers loop%2").arg(QLatin1String(part), where));
        case NameError::TooLong:
            return fail(QStringLiteral("%1 name: longer than %2 bytes%3")
                            .arg(QLatin1String(part))
                            .arg(kMaxReadName)
                            .arg(where));
        }
        return fail(QStringLiteral("malformed %1%2").arg(QLatin1String(part), where));
    }
};

void appendU16(QByteArray* out, std::uint16_t v)
{
    out->append(static_cast<char>(v >> 8));
    out->append(static_cast<char>(v & 0xFF));
}

} // namespace

bool isSendableName(QByteArrayView name)
{
    if (name.endsWith('.'))
        name.chop(1);
    if (name.isEmpty() || name.size() > kMaxNameText)
        return false;
    qsizetype labelStart = 0;
    for (qsizetype i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            const qsizetype len = i - labelStart;
            if (len == 0 || len > kMaxLabel)
                return false;
            labelStart = i + 1;
        }
    }
    return true;
}

QByteArray buildQuery(std::uint16_t id, QByteArrayView name)
{
    if (!isSendableName(name))
        return {};
    if (name.endsWith('.'))
        name.chop(1);
    QByteArray query;
    query.reserve(kHeaderSize + name.size() + 2 + 4);
    appendU16(&query, id);
    appendU16(&query, 0x0100); // QR 0, opcode 0 (standard query), RD 1
    appendU16(&query, 1);      // QDCOUNT
    appendU16(&query, 0);      // ANCOUNT
    appendU16(&query, 0);      // NSCOUNT
    appendU16(&query, 0);      // ARCOUNT
    qsizetype labelStart = 0;
    for (qsizetype i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            const QByteArrayView label = name.sliced(labelStart, i - labelStart);
            query.append(static_cast<char>(label.size()));
            query.append(label);
            labelStart = i + 1;
        }
    }
    query.append('\0');
    appendU16(&query, Dns::kTypeA);
    appendU16(&query, Dns::kClassIn);
    return query;
}

namespace {

// One answer record at the cursor (RFC 1035, 4.1.3): its fields, and what the reply keeps of its data.
// The cursor ends after the record's data. `index` counts from 0, for the refusal's text.
bool readAnswer(ByteReader& in, DnsReply* r, int index, const Why& why)
{
    const QString where = QStringLiteral(" (record %1 of %2)").arg(index + 1).arg(r->anCount);
    const QString truncated = QStringLiteral("truncated answer") + where;
    DnsAnswer a;
    std::uint16_t rdLength = 0;
    if (!why.name(readName(in, &a.name), "answer", where))
        return false;
    if (!in.readU16(&a.type) || !in.readU16(&a.rrclass) || !in.readU32(&a.ttl) || !in.readU16(&rdLength))
        return why.fail(truncated);
    const qsizetype rdStart = in.position();
    const qsizetype rdEnd = rdStart + rdLength;
    if (rdEnd > in.size())
        return why.fail(truncated);
    switch (a.type) {
    case Dns::kTypeA:
        if (rdLength < 4)
            return why.fail(QStringLiteral("A record of %1 bytes, not 4%2").arg(rdLength).arg(where));
        if (r->addressCount < DnsReply::kMaxAddresses) {
            const QByteArrayView raw = in.slice(rdStart, 4);
            std::uint32_t addr = 0;
            std::memcpy(&addr, raw.data(), 4); // stays in network byte order
            a.tag = r->addressCount;
            r->addresses[static_cast<std::size_t>(r->addressCount++)] = addr;
        }
        break;
    case Dns::kTypePtr:
        if (r->ptr.size() < DnsReply::kMaxPtr) {
            QByteArray target;
            if (!why.name(readName(in, &target), "answer", where))
                return false;
            if (in.position() > rdEnd)
                return why.fail(QStringLiteral("PTR name longer than its record%1").arg(where));
            a.tag = static_cast<int>(r->ptr.size());
            r->ptr.append(target);
        }
        break;
    case Dns::kTypeMx:
        if (r->mx.size() < DnsReply::kMaxMx) {
            DnsMx mx;
            if (!in.readU16(&mx.preference))
                return why.fail(truncated);
            if (!why.name(readName(in, &mx.exchange), "answer", where))
                return false;
            if (in.position() > rdEnd)
                return why.fail(QStringLiteral("MX name longer than its record%1").arg(where));
            a.tag = static_cast<int>(r->mx.size());
            r->mx.append(mx);
        }
        break;
    case Dns::kTypeAaaa:
        r->aaaa.fill(0);
        if (rdLength == 16) {
            const QByteArrayView raw = in.slice(rdStart, 16);
            std::memcpy(r->aaaa.data(), raw.data(), 16);
        }
        break;
    default:
        // CNAME and the rest are only listed in the answer table.
        break;
    }
    if (!in.seek(rdEnd))
        return why.fail(truncated);
    if (r->answers.size() < DnsReply::kMaxAnswers)
        r->answers.append(a);
    return true;
}

} // namespace

std::optional<DnsReply> parseReply(QByteArrayView datagram, QString* whyText)
{
    const Why why{whyText};
    if (datagram.size() < kHeaderSize) {
        why.fail(QStringLiteral("%1 bytes, shorter than a DNS header").arg(datagram.size()));
        return std::nullopt;
    }
    ByteReader in(datagram);
    DnsReply r;
    if (!in.readU16(&r.id) || !in.readU16(&r.flags))
        return std::nullopt; // cannot fail: the header is there
    if ((r.flags & 0x8000) == 0) {
        why.fail(QStringLiteral("not a response (QR 0)"));
        return std::nullopt;
    }
    r.replyCode = static_cast<std::uint8_t>(r.flags & 0x0F);
    r.opcode = static_cast<std::uint8_t>(r.flags >> 11 & 0x0F);
    r.aa = (r.flags & 0x0400) != 0;
    r.tc = (r.flags & 0x0200) != 0;
    r.ra = (r.flags & 0x0080) != 0;
    if (!in.readU16(&r.qdCount) || !in.readU16(&r.anCount) || !in.readU16(&r.nsCount) ||
        !in.readU16(&r.arCount))
        return std::nullopt; // cannot fail: the header is there

    // Only the first question is read, whatever QDCOUNT says.
    if (r.qdCount != 0) {
        if (!why.name(readName(in, &r.question.name), "question"))
            return std::nullopt;
        if (!in.readU16(&r.question.type) || !in.readU16(&r.question.qclass)) {
            why.fail(QStringLiteral("truncated question"));
            return std::nullopt;
        }
    }
    for (int i = 0; i < r.anCount; ++i) {
        if (!readAnswer(in, &r, i, why))
            return std::nullopt;
    }
    // Authority and additional records are not read.
    return r;
}
