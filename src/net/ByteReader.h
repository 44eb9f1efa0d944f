#pragma once

// A bounds-checked cursor over received bytes (device messages, DNS datagrams). Every read either
// succeeds inside the buffer or fails and leaves the output untouched; nothing is ever read past the end.

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>

class ByteReader
{
public:
    explicit ByteReader(QByteArrayView data) : m_data(data) {}

    qsizetype size() const { return m_data.size(); }
    qsizetype position() const { return m_pos; }
    qsizetype remaining() const { return m_data.size() - m_pos; }
    bool atEnd() const { return m_pos >= m_data.size(); }

    // Moves to an absolute position; false (and no move) beyond the end.
    bool seek(qsizetype pos)
    {
        if (pos < 0 || pos > m_data.size())
            return false;
        m_pos = pos;
        return true;
    }

    bool skip(qsizetype count)
    {
        if (count < 0 || count > remaining())
            return false;
        m_pos += count;
        return true;
    }

    bool readU8(std::uint8_t* out)
    {
        if (remaining() < 1)
            return false;
        *out = static_cast<std::uint8_t>(m_data[m_pos]);
        ++m_pos;
        return true;
    }

    // Big-endian (network order) integers.
    bool readU16(std::uint16_t* out)
    {
        if (remaining() < 2)
            return false;
        *out = static_cast<std::uint16_t>(byteAt(m_pos) << 8 | byteAt(m_pos + 1));
        m_pos += 2;
        return true;
    }

    bool readU32(std::uint32_t* out)
    {
        std::uint16_t hi = 0;
        std::uint16_t lo = 0;
        if (remaining() < 4 || !readU16(&hi) || !readU16(&lo))
            return false;
        *out = std::uint32_t{hi} << 16 | lo;
        return true;
    }

    // `len` bytes from an absolute position; empty when they are not all inside the buffer.
    QByteArrayView slice(qsizetype pos, qsizetype len) const
    {
        if (pos < 0 || len < 0 || pos > m_data.size() || len > m_data.size() - pos)
            return {};
        return m_data.sliced(pos, len);
    }

    // Reads exactly `count` bytes.
    bool readBytes(qsizetype count, QByteArray* out)
    {
        if (count < 0 || count > remaining())
            return false;
        *out = m_data.sliced(m_pos, count).toByteArray();
        m_pos += count;
        return true;
    }

    // Byte at an absolute position without moving; false outside the buffer.
    bool peekAt(qsizetype pos, std::uint8_t* out) const
    {
        if (pos < 0 || pos >= m_data.size())
            return false;
        *out = static_cast<std::uint8_t>(m_data[pos]);
        return true;
    }

    // Byte at an absolute position, or `fallback` outside the buffer.
    std::uint8_t byteAt(qsizetype pos, std::uint8_t fallback = 0) const
    {
        std::uint8_t b = fallback;
        peekAt(pos, &b);
        return b;
    }

    // Bytes from an absolute position up to (not including) the first zero byte, at most `maxLength`
    // bytes; the end of the buffer ends the text like a zero byte.
    QByteArray textAt(qsizetype pos, qsizetype maxLength) const
    {
        QByteArray text;
        if (pos < 0)
            return text;
        for (qsizetype i = pos; i < m_data.size() && text.size() < maxLength; ++i) {
            const char c = m_data[i];
            if (c == '\0')
                break;
            text.append(c);
        }
        return text;
    }

private:
    QByteArrayView m_data;
    qsizetype m_pos = 0;
};
