// The device record reader (DIspArea's reading) on arbitrary receipts, both forms, read the way the
// session reads it: from a 1,031-byte receive buffer holding the first 1,030 bytes of the receipt and
// zero bytes behind it. Also read straight from the receipt's own bytes, where any read past the end
// would be caught by the address sanitizer.
#include "FuzzSupport.h"
#include "protocol/Codecs.h"

#include <array>
#include <cstring>

namespace {

void checkRecord(const LoadPort::DeviceRecord& rec, int n)
{
    FUZZ_CHECK(rec.fiveArea == (n >= LoadPort::kFiveAreaRecord));
    for (std::size_t i = 0; i < 5; ++i) {
        if (i == 3 && !rec.fiveArea) {
            FUZZ_CHECK(!rec.texts[i].has_value()); // SSL keeps its caption in the four-area form
            continue;
        }
        FUZZ_CHECK(rec.texts[i].has_value());
        const QByteArray& t = *rec.texts[i];
        // Text A, one blank, text B; each cut at 33 bytes and ended by its first zero byte.
        FUZZ_CHECK(t.size() >= 1 && t.size() <= 2 * LoadPort::kTextCut + 1);
        FUZZ_CHECK(!t.contains('\0'));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kRxBuf = 1031;
    std::array<std::uint8_t, kRxBuf> rxBuf{};
    const std::size_t n = std::min<std::size_t>(size, kRxBuf - 1);
    if (n > 0)
        std::memcpy(rxBuf.data(), data, n);
    const QByteArrayView buffer(reinterpret_cast<const char*>(rxBuf.data()), kRxBuf);
    const LoadPort::DeviceRecord fromBuffer = LoadPort::readDeviceRecord(buffer, static_cast<int>(n));
    checkRecord(fromBuffer, static_cast<int>(n));

    // The receipt alone: past its end reads as zero, so the result is the same as from the buffer.
    const LoadPort::DeviceRecord fromReceipt =
        LoadPort::readDeviceRecord(viewOf(data, n), static_cast<int>(n));
    checkRecord(fromReceipt, static_cast<int>(n));
    FUZZ_CHECK(fromReceipt.texts == fromBuffer.texts);
    FUZZ_CHECK(fromReceipt.activeArea == fromBuffer.activeArea);
    FUZZ_CHECK(fromReceipt.runningArea == fromBuffer.runningArea);

    // A length that does not match the buffer (a caller's mistake) still reads nothing outside it.
    const int wrongN = size > 0 ? static_cast<int>(data[0]) * 8 : 0;
    checkRecord(LoadPort::readDeviceRecord(viewOf(data, n), wrongN), wrongN);
    return 0;
}
