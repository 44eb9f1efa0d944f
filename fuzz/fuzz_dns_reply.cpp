// The DNS reply reader on arbitrary datagrams, and the query writer on arbitrary names: a reply is either
// refused or read within its tables; a name is either refused or gives a query that reads back as its
// own question.
#include "FuzzSupport.h"
#include "net/DnsMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView datagram = viewOf(data, size);
    if (const std::optional<DnsReply> r = parseReply(datagram)) {
        FUZZ_CHECK(datagram.size() >= 12);
        FUZZ_CHECK((r->flags & 0x8000) != 0);
        FUZZ_CHECK(r->answers.size() <= DnsReply::kMaxAnswers);
        FUZZ_CHECK(r->answers.size() <= r->anCount);
        FUZZ_CHECK(r->addressCount >= 0 && r->addressCount <= DnsReply::kMaxAddresses);
        FUZZ_CHECK(r->addressCount <= r->anCount);
        FUZZ_CHECK(r->mx.size() <= DnsReply::kMaxMx);
        FUZZ_CHECK(r->ptr.size() <= DnsReply::kMaxPtr);
        // Every name came out of the datagram within the 255 bytes of dotted text a name may have.
        FUZZ_CHECK(r->question.name.size() <= 255);
        for (const DnsAnswer& a : r->answers)
            FUZZ_CHECK(a.name.size() <= 255);
        for (const QByteArray& p : r->ptr)
            FUZZ_CHECK(p.size() <= 255);
        for (const DnsMx& m : r->mx)
            FUZZ_CHECK(m.exchange.size() <= 255);
    }

    // The same bytes as a host name typed by the operator.
    const QByteArrayView name = datagram.first(std::min<qsizetype>(datagram.size(), 300));
    const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 1;
    const QByteArray query = buildQuery(id, name);
    if (!isSendableName(name)) {
        FUZZ_CHECK(query.isEmpty());
        return 0;
    }
    FUZZ_CHECK(!query.isEmpty() && query.size() <= Dns::kMaxMessage);
    QByteArray asReply = query;
    asReply[2] = static_cast<char>(asReply[2] | 0x80); // QR: the server's echo of the question
    const std::optional<DnsReply> echo = parseReply(asReply);
    FUZZ_CHECK(echo.has_value());
    FUZZ_CHECK(echo->id == id);
    FUZZ_CHECK(echo->qdCount == 1 && echo->anCount == 0 && echo->addressCount == 0);
    FUZZ_CHECK(echo->question.type == Dns::kTypeA && echo->question.qclass == Dns::kClassIn);
    const QByteArrayView expected = name.endsWith('.') ? name.chopped(1) : name;
    FUZZ_CHECK(echo->question.name == expected);
    return 0;
}
