#include "app/Cp932.h"

#include <cerrno>
#include <iconv.h>

namespace {

// One iconv conversion of a whole buffer. Returns false when an input sequence cannot be converted;
// with `replace` set, such sequences are replaced by `replacement` and conversion goes on.
bool convert(const char* to, const char* from, const QByteArray& in, QByteArray* out, bool replace,
             const QByteArray& replacement, int inUnit)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        out->clear();
        return false;
    }
    bool allOk = true;
    QByteArray result;
    result.reserve(in.size() * 2 + 8);
    char buf[1024];
    char* inPtr = const_cast<char*>(in.constData());
    size_t inLeft = static_cast<size_t>(in.size());
    while (inLeft > 0) {
        char* outPtr = buf;
        size_t outLeft = sizeof buf;
        size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        result.append(buf, static_cast<qsizetype>(sizeof buf - outLeft));
        if (rc != static_cast<size_t>(-1))
            continue;
        if (errno == E2BIG)
            continue;
        // EILSEQ or EINVAL (truncated sequence at the end): skip one input unit.
        allOk = false;
        if (!replace)
            break;
        result.append(replacement);
        size_t skip = inLeft < static_cast<size_t>(inUnit) ? inLeft : static_cast<size_t>(inUnit);
        inPtr += skip;
        inLeft -= skip;
    }
    // Flush any shift state.
    char* outPtr = buf;
    size_t outLeft = sizeof buf;
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    result.append(buf, static_cast<qsizetype>(sizeof buf - outLeft));
    iconv_close(cd);
    *out = result;
    return allOk;
}

} // namespace

namespace Cp932 {

QByteArray encode(const QString& text, bool* ok)
{
    QByteArray out;
    // UTF-16 in, one code unit skipped per unconvertible character (surrogate pairs count as two).
    QByteArray in(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    bool good = convert("CP932", "UTF-16LE", in, &out, false, {}, 2);
    if (ok)
        *ok = good;
    return out;
}

QString decode(const QByteArray& bytes)
{
    QByteArray out;
    static const QByteArray replacement("\xFD\xFF", 2); // U+FFFD in UTF-16LE
    convert("UTF-16LE", "CP932", bytes, &out, true, replacement, 1);
    return QString(reinterpret_cast<const QChar*>(out.constData()), out.size() / 2);
}

bool isValid(const QByteArray& bytes)
{
    QByteArray out;
    return convert("UTF-16LE", "CP932", bytes, &out, false, {}, 1);
}

QByteArray lit(const char* utf8)
{
    return encode(QString::fromUtf8(utf8));
}

} // namespace Cp932
