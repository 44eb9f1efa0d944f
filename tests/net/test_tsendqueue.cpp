/*
 * Tests TSendQueue, a byte queue that splits appended data into blocks of at most 1460 bytes and
 * hands them out through front() and remove(). Each test appends patterned bytes and compares
 * blockSizes() with the expected split. It then drains the queue in chunks smaller than a block,
 * so partial removes are exercised, and checks that the bytes come back unchanged and in order.
 */
#include "net/TSendQueue.h"

#include <QTest>

namespace {
// Byte i is (i * 7 + seed) & 0xFF. Callers vary the seed per append, so a reordered or repeated
// chunk would not compare equal.
QByteArray pattern(int n, int seed = 0)
{
    QByteArray bytes(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return bytes;
}

// Takes everything out of the queue, `chunk` bytes at a time.
QByteArray drain(TSendQueue& q, int chunk)
{
    QByteArray out;
    for (;;) {
        int len = 0;
        const char* p = q.front(&len);
        // A zero length from front() is the loop's only exit, so an empty queue must report 0.
        if (len == 0)
            return out;
        const int take = std::min(len, chunk);
        out.append(p, take);
        q.remove(take);
    }
}
} // namespace

class TestTSendQueue : public QObject
{
    Q_OBJECT
private slots:
    void blocks_data()
    {
        QTest::addColumn<QList<int>>("appends");
        QTest::addColumn<QList<int>>("blocks");
        QTest::newRow("4000 bytes") << QList<int>{4000} << QList<int>{1460, 1460, 1080};
        QTest::newRow("exactly one block") << QList<int>{1460} << QList<int>{1460};
        // The second 1000 first tops up the open 1000-byte block to 1460, leaving 540 for a new
        // block.
        QTest::newRow("last block filled first") << QList<int>{1000, 1000} << QList<int>{1460, 540};
        // 3 × 516 = 1548 bytes, split as 1460 + 88 without regard to where each append ended.
        QTest::newRow("frames of 516") << QList<int>{516, 516, 516} << QList<int>{1460, 88};
    }
    void blocks()
    {
        QFETCH(QList<int>, appends);
        QFETCH(QList<int>, blocks);
        TSendQueue q;
        QByteArray all;
        for (int n : appends) {
            const QByteArray bytes = pattern(n, static_cast<int>(all.size()));
            q.append(bytes.constData(), bytes.size());
            all += bytes;
        }
        QCOMPARE(q.blockSizes(), blocks);
        QCOMPARE(q.size(), all.size());
        QCOMPARE(drain(q, 1000), all);
        QVERIFY(q.isEmpty());
    }

    // Bytes appended while the front block is partly sent go behind it, in order.
    void appendWhileSending()
    {
        TSendQueue q;
        const QByteArray first = pattern(1460, 1);
        q.append(first.constData(), first.size());
        int len = 0;
        q.front(&len);
        q.remove(700);
        const QByteArray second = pattern(300, 2);
        q.append(second.constData(), second.size());
        // The first block already took 1460 bytes, so the 300 open a new block even though only
        // 760 of the first remain unsent.
        QCOMPARE(q.blockSizes(), (QList<int>{760, 300}));
        QCOMPARE(drain(q, 333), first.mid(700) + second);
    }

    void clearDropsEverything()
    {
        TSendQueue q;
        const QByteArray bytes = pattern(5000);
        q.append(bytes.constData(), bytes.size());
        q.clear();
        QVERIFY(q.isEmpty());
        QCOMPARE(q.size(), 0);
        // Starting at -1 shows that front() itself writes 0 after clear().
        int len = -1;
        q.front(&len);
        QCOMPARE(len, 0);
        q.append("abc", 3);
        QCOMPARE(drain(q, 10), QByteArray("abc"));
    }
};

QTEST_APPLESS_MAIN(TestTSendQueue)
#include "test_tsendqueue.moc"
