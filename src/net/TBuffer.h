#pragma once

#include <cstddef>
#include <memory>

// One block of the send queue. Bytes are appended behind the write count and taken from the read
// count; space freed at the front is reused only once the block has been emptied.
class TBuffer
{
public:
    // Capacity of the blocks the socket makes: one TCP segment on Ethernet.
    static constexpr int kBlockSize = 1460;
    // Capacity of a block asked for with a size of 0 or less.
    static constexpr int kDefaultSize = 1514;

    explicit TBuffer(int size);

    TBuffer(TBuffer&&) noexcept = default;
    TBuffer& operator=(TBuffer&&) noexcept = default;
    TBuffer(const TBuffer&) = delete;
    TBuffer& operator=(const TBuffer&) = delete;

    int capacity() const { return m_capacity; }
    // Unread bytes.
    int dataLength() const { return m_wrCount - m_rdCount; }
    bool isFull() const { return m_wrCount >= m_capacity; }

    // Copies as many of `len` bytes as fit behind the write count; returns how many it took.
    int write(const char* data, int len);
    // The unread bytes; *len receives their count.
    const char* peek(int* len) const;
    // Marks up to `count` unread bytes as taken. An emptied block starts again at 0.
    void remove(int count);
    // Forgets everything in the block.
    void clear() { m_wrCount = m_rdCount = 0; }

private:
    int m_capacity;
    std::unique_ptr<char[]> m_data;
    int m_wrCount = 0;
    int m_rdCount = 0;
};
