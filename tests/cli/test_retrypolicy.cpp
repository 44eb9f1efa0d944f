// Which failures a retry may follow, and the waits between attempts.

#include "cli/RetryPolicy.h"

#include <QtTest>

using Phase = DeviceRun::Phase;

// Table-driven checks of RetryPolicy: retryable() decides from the failed phase and the message
// shown, and delayMs() gives a jittered wait for a retry count and a random word.
class TestRetryPolicy : public QObject
{
    Q_OBJECT

private slots:
    void retryable_data();
    void retryable();
    void delays_data();
    void delays();
};

// Across the rows, retry is expected only for Connect, LoadConnect and Authenticate failures, for
// Resolve with a name-server error, and for Login ended by Disconnected or NoResponse; refused
// credentials, a missing key file and every phase from Info on are final.
void TestRetryPolicy::retryable_data()
{
    QTest::addColumn<int>("phase");
    QTest::addColumn<int>("message"); // -1: nothing shown
    QTest::addColumn<bool>("retry");
    // Phases go into the table as int because QFETCH must name the same type the column was
    // declared with.
    auto row = [](const char* name, Phase p, int m, bool r) { QTest::newRow(name) << int(p) << m << r; };
    row("connect refused", Phase::Connect, int(MsgId::Disconnected), true);
    row("connect, nothing shown", Phase::Connect, -1, true);
    row("name server error", Phase::Resolve, int(MsgId::NameServerError), true);
    row("name not found", Phase::Resolve, int(MsgId::DomainNotFound), false);
    row("login closed", Phase::Login, int(MsgId::Disconnected), true);
    row("login silent", Phase::Login, int(MsgId::NoResponse), true);
    row("wrong password", Phase::Login, int(MsgId::PasswordWrong), false);
    row("wrong key", Phase::Login, int(MsgId::KeyWrong), false);
    row("no access right", Phase::Login, int(MsgId::NoAccess), false);
    row("no key file", Phase::Login, int(MsgId::NoKeyFile), false);
    row("load port refused", Phase::LoadConnect, int(MsgId::Disconnected), true);
    row("record never came", Phase::Authenticate, int(MsgId::NoResponse), true);
    row("not a target device", Phase::Info, int(MsgId::NotTarget), false);
    row("designation", Phase::Designate, int(MsgId::NoResponse), false);
    row("transfer closed", Phase::Transfer, int(MsgId::Disconnected), false);
    row("end marker", Phase::Finish, int(MsgId::NoResponse), false);
    row("verify", Phase::Verify, -1, false);
}

void TestRetryPolicy::retryable()
{
    QFETCH(int, phase);
    QFETCH(int, message);
    QFETCH(bool, retry);
    // A negative message column becomes an empty optional, the case where the failure showed no
    // message.
    const std::optional<MsgId> shown = message < 0 ? std::nullopt : std::optional<MsgId>(MsgId(message));
    QCOMPARE(RetryPolicy::retryable(Phase(phase), shown), retry);
}

// Each row's window is 20% either side of a base that doubles per retry (1000 ms for the first, so
// 16000 ms for the fifth gives 12800..19200); from the sixth on the window stops growing at
// 20000..30000, even for retry 100.
void TestRetryPolicy::delays_data()
{
    QTest::addColumn<int>("retry");
    QTest::addColumn<int>("lowest");
    QTest::addColumn<int>("highest");
    QTest::newRow("first") << 1 << 800 << 1200;
    QTest::newRow("second") << 2 << 1600 << 2400;
    QTest::newRow("fifth") << 5 << 12800 << 19200;
    QTest::newRow("sixth: at the bound") << 6 << 20000 << 30000;
    QTest::newRow("hundredth: still bounded") << 100 << 20000 << 30000;
}

void TestRetryPolicy::delays()
{
    QFETCH(int, retry);
    QFETCH(int, lowest);
    QFETCH(int, highest);
    int seenLow = INT_MAX;
    int seenHigh = 0;
    // The random words include both ends of the 32-bit range, so the lowest and highest delays
    // this retry can get are among those measured.
    for (std::uint32_t r : {0u, 1u, 12345u, 0x7fffffffu, 0xffffffffu}) {
        const int d = RetryPolicy::delayMs(retry, r);
        seenLow = std::min(seenLow, d);
        seenHigh = std::max(seenHigh, d);
    }
    QVERIFY2(seenLow >= lowest && seenHigh <= highest,
             qPrintable(QStringLiteral("%1..%2").arg(seenLow).arg(seenHigh)));
    QVERIFY(seenLow < seenHigh); // spread, not one value for a whole fleet
}

QTEST_GUILESS_MAIN(TestRetryPolicy)
#include "test_retrypolicy.moc"
