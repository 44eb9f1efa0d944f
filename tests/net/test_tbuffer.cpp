#include "net/TBuffer.h"

#include <QTest>

class TestTBuffer : public QObject
{
    Q_OBJECT
private slots:
    void capacity_data()
    {
        QTest::addColumn<int>("asked");
        QTest::addColumn<int>("capacity");
        QTest::newRow("socket block") << 1460 << 1460;
        QTest::newRow("zero gets the default") << 0 << 1514;
        QTest::newRow("negative gets the default") << -7 << 1514;
    }
    void capacity()
    {
        QFETCH(int, asked);
        QFETCH(int, capacity);
        TBuffer b(asked);
        QCOMPARE(b.capacity(), capacity);
        QCOMPARE(b.dataLength(), 0);
    }

    // A write takes only what fits; reading frees the front, which is reused only once the block is empty.
    void fillReadAndReuse()
    {
        TBuffer b(8);
        QCOMPARE(b.write("abcdefghij", 10), 8);
        QVERIFY(b.isFull());
        QCOMPARE(b.write("x", 1), 0);

        b.remove(3);
        int len = 0;
        const char* p = b.peek(&len);
        QCOMPARE(QByteArray(p, len), QByteArray("defgh"));
        QCOMPARE(b.write("x", 1), 0); // freed front space is not reused yet

        b.remove(100); // more than is there: only the unread part goes
        QCOMPARE(b.dataLength(), 0);
        QVERIFY(!b.isFull());
        QCOMPARE(b.write("12345678", 8), 8);
        p = b.peek(&len);
        QCOMPARE(QByteArray(p, len), QByteArray("12345678"));
    }

    void nothingForEmptyOrNegativeInput()
    {
        TBuffer b(4);
        QCOMPARE(b.write("abc", 0), 0);
        QCOMPARE(b.write("abc", -1), 0);
        b.remove(-5);
        QCOMPARE(b.dataLength(), 0);
    }
};

QTEST_APPLESS_MAIN(TestTBuffer)
#include "test_tbuffer.moc"
