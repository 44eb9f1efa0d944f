/*
 * Keeps bytes in one fixed block: write appends after the write count, peek and remove consume
 * from the read count, and emptying the block resets both counts to 0.
 */
#include "net/TBuffer.h"

#include <algorithm>
#include <cstring>

TBuffer::TBuffer(int size)
    : m_capacity(size > 0 ? size : kDefaultSize),
      m_data(std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(m_capacity)))
{
}

int TBuffer::write(const char* data, int len)
{
    // With capacity 1460, 1400 bytes written and len 100, take is 60.
    const int take = std::clamp(m_capacity - m_wrCount, 0, std::max(len, 0));
    if (take > 0) {
        std::memcpy(m_data.get() + m_wrCount, data, static_cast<std::size_t>(take));
        m_wrCount += take;
    }
    return take;
}

const char* TBuffer::peek(int* len) const
{
    *len = m_wrCount - m_rdCount;
    return m_data.get() + m_rdCount;
}

void TBuffer::remove(int count)
{
    m_rdCount += std::clamp(count, 0, m_wrCount - m_rdCount);
    if (m_rdCount == m_wrCount)
        m_wrCount = m_rdCount = 0;
}
