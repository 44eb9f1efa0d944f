#pragma once

#include "net/TBuffer.h"

#include <QList>
#include <deque>
#include <vector>

// The socket's send queue: an ordered list of TBuffer blocks. Appending fills the last block and then
// adds new ones; the whole queue is never copied again. Blocks that were sent are kept for reuse, so a
// steady stream of sends allocates nothing.
class TSendQueue
{
public:
    TSendQueue() = default;

    bool isEmpty() const;
    // Total unread bytes.
    qsizetype size() const;

    void append(const char* data, qsizetype len);
    // The unread bytes of the first block that has any; *len is 0 when the queue is empty. Emptied
    // blocks in front are dropped on the way, the last one is kept.
    const char* front(int* len);
    // Marks `count` bytes of the first block as sent.
    void remove(int count);
    // Drops everything queued.
    void clear();

    // Unread bytes per block, front first (for diagnostics and tests).
    QList<int> blockSizes() const;

private:
    void recycle(TBuffer&& block);

    std::deque<TBuffer> m_blocks;
    std::vector<TBuffer> m_spare;
};
