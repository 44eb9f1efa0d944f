/*
 * Holds outgoing bytes as a deque of TBuffer blocks. append fills the back block, and when that
 * block is full it takes the next one from the spare list or allocates it. front and remove serve
 * bytes from the front block. Blocks leave the deque only in front and clear, which empty them and
 * keep up to kMaxSpare for reuse.
 */
#include "net/TSendQueue.h"

#include <algorithm>
#include <limits>

namespace {
// Emptied blocks kept for reuse; enough for a busy link without holding on to a large backlog.
constexpr std::size_t kMaxSpare = 64;
} // namespace

bool TSendQueue::isEmpty() const
{
    return std::all_of(m_blocks.begin(), m_blocks.end(),
                       [](const TBuffer& b) { return b.dataLength() == 0; });
}

qsizetype TSendQueue::size() const
{
    qsizetype total = 0;
    for (const TBuffer& b : m_blocks)
        total += b.dataLength();
    return total;
}

void TSendQueue::append(const char* data, qsizetype len)
{
    while (len > 0) {
        // A full back block is never refilled, even after its front was consumed; a fresh block is
        // taken instead.
        if (m_blocks.empty() || m_blocks.back().isFull()) {
            if (!m_spare.empty()) {
                m_blocks.push_back(std::move(m_spare.back()));
                m_spare.pop_back();
            } else {
                m_blocks.emplace_back(TBuffer::kBlockSize);
            }
        }
        // A length above INT_MAX is passed in int-sized chunks; each write takes at most one
        // block's free space anyway.
        const int chunk = static_cast<int>(std::min<qsizetype>(len, std::numeric_limits<int>::max()));
        const int taken = m_blocks.back().write(data, chunk);
        data += taken;
        len -= taken;
    }
}

const char* TSendQueue::front(int* len)
{
    *len = 0;
    while (!m_blocks.empty()) {
        const char* p = m_blocks.front().peek(len);
        // The only block is kept even when empty, since its counts are back at 0 and append can
        // refill it.
        if (*len > 0 || m_blocks.size() == 1)
            return p;
        recycle(std::move(m_blocks.front()));
        m_blocks.pop_front();
    }
    return nullptr;
}

void TSendQueue::remove(int count)
{
    // remove never moves on to the next block; front must be called first to drop emptied blocks.
    if (!m_blocks.empty())
        m_blocks.front().remove(count);
}

void TSendQueue::clear()
{
    while (!m_blocks.empty()) {
        recycle(std::move(m_blocks.front()));
        m_blocks.pop_front();
    }
}

QList<int> TSendQueue::blockSizes() const
{
    QList<int> sizes;
    for (const TBuffer& b : m_blocks) {
        if (b.dataLength() > 0)
            sizes.append(b.dataLength());
    }
    return sizes;
}

void TSendQueue::recycle(TBuffer&& block)
{
    block.clear();
    if (m_spare.size() < kMaxSpare)
        m_spare.push_back(std::move(block));
}
