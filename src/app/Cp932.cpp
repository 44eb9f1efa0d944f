#include "app/Cp932.h"

#include <QHash>

#include <array>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <string>

namespace {

// iconv_open reads the conversion tables anew on every call, which cost a fleet run a fifth of its CPU:
// each thread keeps one descriptor per direction and resets its state before each use.
class Descriptors
{
public:
    ~Descriptors()
    {
        for (int i = 0; i < m_used; ++i)
            iconv_close(m_slots[std::size_t(i)].cd);
    }
    // A descriptor in its initial state, or (iconv_t)-1. `owned` set: the caller closes it.
    iconv_t get(const char* to, const char* from, bool* owned)
    {
        *owned = false;
        for (int i = 0; i < m_used; ++i) {
            Slot& slot = m_slots[std::size_t(i)];
            if (std::strcmp(slot.to, to) == 0 && std::strcmp(slot.from, from) == 0) {
                iconv(slot.cd, nullptr, nullptr, nullptr, nullptr);
                return slot.cd;
            }
        }
        const iconv_t cd = iconv_open(to, from);
        if (cd == reinterpret_cast<iconv_t>(-1) || m_used == int(m_slots.size())) {
            *owned = cd != reinterpret_cast<iconv_t>(-1);
            return cd;
        }
        m_slots[std::size_t(m_used++)] = Slot{to, from, cd};
        return cd;
    }

private:
    struct Slot
    {
        const char* to = nullptr;
        const char* from = nullptr;
        iconv_t cd{};
    };
    std::array<Slot, 4> m_slots{};
    int m_used = 0;
};

// One iconv conversion of a whole buffer. Returns false when an input sequence cannot be converted;
// with `replace` set, such sequences are replaced by `replacement` and conversion goes on.
bool convert(const char* to, const char* from, const QByteArray& in, QByteArray* out, bool replace,
             const QByteArray& replacement, int inUnit)
{
    thread_local Descriptors descriptors;
    bool owned = false;
    iconv_t cd = descriptors.get(to, from, &owned);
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
    if (owned)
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
    // Our texts are few and shown over and over: each is converted once per thread. The text is kept
    // beside the result, so a pointer that comes back with other bytes is converted afresh.
    struct Entry
    {
        std::string text;
        QByteArray cp932;
    };
    thread_local QHash<const char*, Entry> converted;
    auto it = converted.find(utf8);
    if (it == converted.end() || it->text != utf8)
        it = converted.insert(utf8, Entry{utf8, encode(QString::fromUtf8(utf8))});
    return it->cp932;
}

} // namespace Cp932
