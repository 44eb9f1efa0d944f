// The load-port challenge check and digest on arbitrary receipts, and the reply check of a transfer.
#include "FuzzSupport.h"
#include "protocol/Codecs.h"

#include <array>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView receipt = viewOf(data, size);
    bool wellFormed = size >= LoadPort::kChallengeSize;
    for (std::size_t i = 0; wellFormed && i < 4; ++i)
        wellFormed = (data[i] ^ data[4 + i]) == 0xEE;
    FUZZ_CHECK(LoadPort::checkChallenge(receipt) == wellFormed);
    // Only the first eight bytes count: what follows them changes nothing; fewer give no digest.
    const QByteArray d = LoadPort::digest(receipt);
    if (size >= LoadPort::kChallengeSize) {
        FUZZ_CHECK(d.size() == LoadPort::kDigestSize);
        FUZZ_CHECK(d == LoadPort::digest(receipt.first(LoadPort::kChallengeSize)));
    } else {
        FUZZ_CHECK(d.isEmpty());
    }
    if (size >= 4) {
        const std::array<std::uint8_t, 4> c1{data[0], data[1], data[2], data[3]};
        FUZZ_CHECK(LoadPort::checkChallenge(LoadPort::buildChallenge(c1)));
    }
    FUZZ_CHECK(LoadPort::isOk(receipt) == (size >= 2 && data[0] == 'O' && data[1] == 'K'));
    FUZZ_CHECK(LoadPort::targetArea(receipt) >= 0 && LoadPort::targetArea(receipt) <= 5);
    return 0;
}
