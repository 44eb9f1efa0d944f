// The result schema, pinned: for every way a device's run can end, its `--json` result (volatile parts
// normalised) is compared with a file under tests/cli/golden/, and the history's line of the same run
// must be the same object but for its envelope. Set QB47LDX_UPDATE_GOLDEN=1 to write the files anew
// after a deliberate change (and say it in doc/json.md).
//
// Older history lines are read in today's schema.

#include "CliHarness.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <csignal>
#include <functional>

using namespace CliHarness;

// Tells runInterrupted whether to send SIGINT to the CLI while it runs, and when.
enum class Interrupt
{
    // The run goes to its end without a signal.
    None,
    Stop,  // one interrupt once the device waits for its login challenge
    Abort, // two once the device sits on a frame it never answers
};

// Registers Interrupt with Qt's meta-type system so it can be a QTest data column.
Q_DECLARE_METATYPE(Interrupt)

namespace {

// A loopback port nothing listens on (TCP or UDP).
quint16 closedPort(bool udp)
{
    // Binding to port 0 lets the system pick a free port. The socket is destroyed on return, so
    // nothing listens there afterwards. The UDP variant stands in for a name server that is not
    // there.
    if (udp) {
        QUdpSocket s;
        s.bind(QHostAddress::LocalHost, 0);
        return s.localPort();
    }
    QTcpServer s;
    // The QTcpServer closes when it goes out of scope, so the returned TCP port is left with no
    // listener.
    return listenLow(&s);
}

// What differs from run to run (ports, the temporary folder, times) becomes a fixed word.
QJsonValue normalised(const QJsonValue& v, const QString& key, const QString& dir)
{
    // Times are zeroed under these keys at any depth, whatever their type.
    if (key == "t" || key == "elapsed")
        return 0;
    // Only a numeric loadPort is zeroed. A string keeps its value, so a change of type still shows
    // against the golden file.
    if (key == "loadPort")
        return v.isDouble() ? QJsonValue(0) : v;
    if (v.isString()) {
        static const QRegularExpression port(QStringLiteral("127\\.0\\.0\\.1:\\d+"));
        QString s = v.toString();
        // The temporary folder is replaced before the port pattern is applied, so a path in a
        // string becomes $DIR and each loopback port becomes $PORT.
        s.replace(dir, QStringLiteral("$DIR"));
        s.replace(port, QStringLiteral("127.0.0.1:$PORT"));
        return s;
    }
    if (v.isArray()) {
        QJsonArray a;
        for (const QJsonValue& e : v.toArray())
            a.append(normalised(e, QString(), dir));
        return a;
    }
    if (v.isObject()) {
        QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            *it = normalised(*it, it.key(), dir);
        return o;
    }
    // Numbers, booleans and null under other keys pass unchanged.
    return v;
}

// Takes the object by value, so the caller's copy keeps the removed keys.
QJsonObject without(QJsonObject o, const QStringList& keys)
{
    for (const QString& k : keys)
        o.remove(k);
    return o;
}

// Each output line is parsed on its own. A line that is empty or not a JSON object parses to an
// empty object, and its missing event does not match a non-empty name.
QList<QJsonObject> events(const QByteArray& out, const QString& name)
{
    QList<QJsonObject> found;
    for (const QByteArray& line : out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value("event").toString() == name)
            found.append(o);
    }
    return found;
}

// qb47ldx-cli as runCli starts it, interrupted as `interrupt` says.
Run runInterrupted(const QStringList& args, const QString& dir, Interrupt interrupt, const QString& simLog)
{
    // The environment mirrors runCli's: the password comes from QB47LDX_PASSWORD, the locale is
    // fixed to C.UTF-8, and the data folder is the harness's own.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QB47LDX_PASSWORD", "password");
    env.insert("LC_ALL", "C.UTF-8");
    env.insert("XDG_DATA_HOME", dataHome());
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral(QB_CLI_PATH), args);
    Run r;
    // If the process never started, the Run goes back as default-constructed, with no output.
    if (!p.waitForStarted(kWait))
        return r;
    // Polls every 100 ms, for at most 30 s, until done() holds, collecting stdout into r.out on
    // each pass. It gives false if the deadline passes or the CLI exits first, and then no signal
    // is sent.
    auto until = [&](const std::function<bool()>& done) {
        QDeadlineTimer deadline(30000);
        while (!done()) {
            if (deadline.hasExpired() || p.state() != QProcess::Running)
                return false;
            p.waitForReadyRead(100);
            r.out += p.readAllStandardOutput();
        }
        return true;
    };
    // SIGINT goes straight to the child's process id through POSIX kill.
    const auto signal = [&p] { ::kill(pid_t(p.processId()), SIGINT); };
    if (interrupt == Interrupt::Stop) {
        // The device keeps its challenge to itself: the run waits in the login.
        if (until([&] { return r.out.contains(R"("phase":"login")"); }))
            signal();
    } else if (interrupt == Interrupt::Abort) {
        // The simulator's own log tells when the device got the frame it will never answer, which
        // the CLI's output cannot show.
        const auto stalled = [&] {
            for (const QJsonObject& e : readLog(simLog))
                if (e.value("event") == "frame" && e.value("fault") == "silent")
                    return true;
            return false;
        };
        if (until(stalled)) {
            signal();
            // The second SIGINT is sent only after the CLI has reported the first as an interrupt
            // event, so the two are not taken as one.
            if (until([&] { return r.out.contains(R"("event":"interrupt")"); })) {
                QTest::qWait(400); // signals closer together than a quarter second count as one
                signal();
            }
        }
    }
    // A run that is still going after 120 s is killed and counted as crashed.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished(kWait);
        r.crashed = true;
    }
    // An exit by signal also counts as a crash, even if it ended within the time.
    r.crashed = r.crashed || p.exitStatus() != QProcess::NormalExit;
    r.exitCode = p.exitCode();
    // Output written after the last poll, up to the exit, is collected here.
    r.out += p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

} // namespace

class TestCliSchema : public QObject
{
    Q_OBJECT

private slots:
    void resultSchema_data();
    void resultSchema();
    void olderHistoryLines_data();
    void olderHistoryLines();
};

// exitCode is 0 for success, 1 for a failed device, 3 for the stopped row and 4 for the aborted
// row. Each row's data tag also names its golden file.
void TestCliSchema::resultSchema_data()
{
    QTest::addColumn<QString>("command");    // versionup, load (FW.A01) or activate (area 2)
    QTest::addColumn<QStringList>("device"); // the simulator's options
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("target"); // "" the simulator; "closed", "closed-load", "name"
    QTest::addColumn<Interrupt>("interrupt");
    QTest::addColumn<int>("exitCode");

    // Sets both the running and the designated area on the simulator.
    const QStringList runs1{"--set-running", "1", "--set-active", "1"};
    const QStringList runs2{"--set-running", "2", "--set-active", "2"};
    const QStringList none;
    const Interrupt no = Interrupt::None;
    // Program area 1 runs: the version-up writes FILE3 into area 2 and designates area 1; area 2 runs:
    // FILE2 into area 1, designated.
    QTest::newRow("ok") << "versionup" << runs1 << none << "" << no << 0;
    QTest::newRow("verified") << "versionup" << runs1 << QStringList{"--verify"} << "" << no << 0;
    QTest::newRow("skipped") << "versionup" << (runs1 + QStringList{"--set-text", "2=QB47 V2.00|2026.01.02"})
                             << QStringList{"--skip-current"} << "" << no << 0;
    QTest::newRow("activate") << "activate" << runs1 << none << "" << no << 0;
    QTest::newRow("failed in resolve") << "versionup" << none << none << "name" << no << 1;
    QTest::newRow("failed in connect") << "versionup" << none << none << "closed" << no << 1;
    QTest::newRow("failed in login") << "versionup" << QStringList{"--refuse", "password"} << none << "" << no
                                     << 1;
    QTest::newRow("failed in load-connect") << "versionup" << none << none << "closed-load" << no << 1;
    QTest::newRow("failed in authenticate")
        << "versionup" << QStringList{"--broken-load-challenge", "complement"} << none << "" << no << 1;
    QTest::newRow("failed in info") << "versionup" << QStringList{"--set-text", "1=OTHER V1.00|2024.01.10"}
                                    << none << "" << no << 1;
    QTest::newRow("failed in plan") << "load" << runs1 << none << "" << no << 1;
    QTest::newRow("failed in designate")
        << "versionup" << (runs2 + QStringList{"--ignore-area-change"}) << none << "" << no << 1;
    QTest::newRow("failed in transfer")
        << "versionup" << (runs2 + QStringList{"--ng-at", "2"}) << none << "" << no << 1;
    // Area 1 is designated but area 2 runs: a load into area 1 cut short leaves it designated.
    QTest::newRow("failed in transfer, half-written")
        << "load" << QStringList{"--set-running", "2", "--set-active", "1", "--close-at", "2"} << none << ""
        << no << 1;
    QTest::newRow("failed in finish") << "versionup" << (runs2 + QStringList{"--fault", "end=silent"})
                                      << QStringList{"--reply-timeout", "1"} << "" << no << 1;
    QTest::newRow("failed in reset") << "versionup" << (runs2 + QStringList{"--ignore-reset"})
                                     << QStringList{"--verify"} << "" << no << 1;
    QTest::newRow("verify mismatch") << "versionup" << (runs2 + QStringList{"--boot-runs", "previous"})
                                     << QStringList{"--verify"} << "" << no << 1;
    // The device never sends its login challenge, so one SIGINT stops the run while it waits in
    // the login. The expected exit code is 3.
    QTest::newRow("stopped") << "versionup" << QStringList{"--fault", "challenge=silent"} << none << ""
                             << Interrupt::Stop << 3;
    // The device goes silent at frame 3, so the run is aborted by two SIGINTs. The expected exit
    // code is 4.
    QTest::newRow("aborted") << "versionup" << (runs2 + QStringList{"--silent-at", "3"}) << none << ""
                             << Interrupt::Abort << 4;
}

// Runs the command once. It checks that there is exactly one result and one summary, that the
// history holds the same result, and then compares the normalised pair with the row's golden file.
void TestCliSchema::resultSchema()
{
    QFETCH(QString, command);
    QFETCH(QStringList, device);
    QFETCH(QStringList, options);
    QFETCH(QString, target);
    QFETCH(Interrupt, interrupt);
    QFETCH(int, exitCode);

    QTemporaryDir dir;
    // Three images with distinct version texts. The settings name FILE2 and FILE3 for the
    // version-up, while FW.A01 is only used by load.
    QVERIFY(writeFile(dir.filePath("FILE2.A01"), versionedImage("QB47 V2.00|2026.01.01", 6000, 1)));
    QVERIFY(writeFile(dir.filePath("FILE3.A02"), versionedImage("QB47 V2.00|2026.01.02", 6000, 2)));
    QVERIFY(writeFile(dir.filePath("FW.A01"), versionedImage("QB47 V9.00|2030.01.01", 6000, 3)));
    QVERIFY(writeFile(dir.filePath("s.Ini"), "[SYSTEM]\nCHECK=QB47\nFILE2=FILE2.A01\nFILE3=FILE3.A02\n"
                                             "F1MEMO=QB47 V2.00 2026.01.01\nF2MEMO=QB47 V2.00 2026.01.02\n"));
    const QString log = dir.filePath("sim.log");
    Sim sim;
    // The device keeps its state in the temporary folder and logs to sim.log, which runInterrupted
    // reads for the abort row.
    QVERIFY(sim.start(QStringList{"--state", dir.filePath("dev"), "--log", log} + device));

    QString host = sim.host();
    QString loadPort = QString::number(sim.load());
    QStringList extra;
    // Only one part of the target is made unreachable: the utility host, the load port, or the
    // name lookup.
    if (target == "closed") {
        host = QStringLiteral("127.0.0.1:%1").arg(closedPort(false));
    } else if (target == "closed-load") {
        loadPort = QString::number(closedPort(false));
    } else if (target == "name") {
        // A name server on loopback that is not there: the name cannot be looked up.
        host = QStringLiteral("device.example");
        extra << "--dns" << QStringLiteral("127.0.0.1:%1").arg(closedPort(true));
    }
    // load writes FW.A01 and activate makes area 2 active; the other commands take only the host.
    QStringList args{command, host};
    if (command == "load")
        args << "FW.A01";
    if (command == "activate")
        args << "2";
    args << "--json"
         << "--load-port" << loadPort << "--settings" << dir.filePath("s.Ini") << "--history"
         << dir.filePath("history.jsonl") << extra << options;
    const Run r = runInterrupted(args, dir.path(), interrupt, log);
    QVERIFY2(!r.crashed, r.err.constData());
    QVERIFY2(r.exitCode == exitCode, r.out.constData());

    const QList<QJsonObject> results = events(r.out, "result");
    const QList<QJsonObject> summaries = events(r.out, "summary");
    QCOMPARE(results.size(), 1);
    QCOMPARE(summaries.size(), 1);
    // Envelope fields that the history writes differently are dropped before the two are compared.
    const QJsonObject result = without(results.first(), {"event", "index", "t"});

    // The history keeps the very same object, in its own envelope.
    QList<QJsonObject> recorded;
    for (const QByteArray& line : readFile(dir.filePath("history.jsonl")).split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value("event") == "result")
            recorded.append(o);
    }
    QCOMPARE(recorded.size(), 1);
    // The history line also carries its own time and run fields, which are removed before
    // comparing.
    QCOMPARE(without(recorded.first(), {"event", "index", "time", "run"}), result);

    QJsonObject pinned;
    // Normalising comes after the history comparison, so that comparison used the raw values.
    pinned.insert("result", normalised(result, QString(), dir.path()));
    pinned.insert("summary", normalised(without(summaries.first(), {"event"}), QString(), dir.path()));
    // The data tag becomes a file name: each run of characters other than a-z and 0-9 turns into
    // "-". For example, "failed in transfer, half-written" becomes
    // "failed-in-transfer-half-written".
    const QString name = QString::fromLatin1(QTest::currentDataTag())
                             .replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("-"));
    const QString goldenPath = QStringLiteral(QB_GOLDEN_DIR "/%1.json").arg(name);
    const QByteArray actual = QJsonDocument(pinned).toJson(QJsonDocument::Indented);
    // With the update variable set, the file is written first and then read back, so the check
    // below passes against what was just written.
    if (qEnvironmentVariableIsSet("QB47LDX_UPDATE_GOLDEN"))
        QVERIFY(writeFile(goldenPath, actual));
    const QByteArray golden = readFile(goldenPath);
    // An empty read is taken to mean the golden file is missing.
    QVERIFY2(!golden.isEmpty(), qPrintable(goldenPath + " is missing"));
    // Parsed objects are compared rather than the bytes, so key order and indentation in the
    // golden file do not matter.
    QVERIFY2(
        QJsonDocument::fromJson(golden).object() == pinned,
        qPrintable(
            QStringLiteral("%1 differs; this run gave:\n%2").arg(goldenPath, QString::fromUtf8(actual))));
}

// stored is a history line as it sits on disk, read is what `history --json` must print for it,
// and shown must appear in the plain listing.
void TestCliSchema::olderHistoryLines_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QByteArray>("read");
    QTest::addColumn<QString>("shown"); // a part of the plain `history` text

    // Lines as the versions before the schema wrote them.
    QTest::newRow("verified version-up")
        << QByteArray(
               R"({"time":"2026-01-02T03:04:05.000Z","event":"result","run":"r1","index":0,)"
               R"("device":"127.0.0.1:9000","command":"versionup","result":"ok","ok":true,"phase":"verify",)"
               R"("attempts":1,"image":{"path":"/srv/FILE3.A02","size":6000,"sha256":"ab","sent":6000,)"
               R"("complete":true},"area":2,"designation":"designated","designatedArea":1,)"
               R"("before":{"form":4,"designated":1,"running":1,"areas":{"1":"A 1","2":"B 1","SSH":"S",)"
               R"("SSL":null,"HTML":"H"}},"after":{"form":4,"designated":1,"running":1,"areas":{"1":"A 1",)"
               R"("2":"B 2","SSH":"S","SSL":null,"HTML":"H"}},)"
               R"("verify":{"text":"B 2","announced":"","matches":false}})")
        << QByteArray(
               R"({"time":"2026-01-02T03:04:05.000Z","event":"result","run":"r1","index":0,"schema":1,)"
               R"("device":"127.0.0.1:9000","command":"versionup","result":"ok","ok":true,"skipped":false,)"
               R"("interrupted":false,"phase":"verify","attempts":1,"image":{"path":"/srv/FILE3.A02",)"
               R"("size":6000,"sha256":"ab","sent":6000,"complete":true,"area":2},)"
               R"("designation":"designated","designatedArea":1,)"
               R"("before":{"form":4,"designated":1,"running":1,"areas":[)"
               R"({"area":1,"name":"program area 1","reported":true,"text":"A 1","designated":true,"running":true},)"
               R"({"area":2,"name":"program area 2","reported":true,"text":"B 1","designated":false,"running":false},)"
               R"({"area":3,"name":"SSH area","reported":true,"text":"S"},)"
               R"({"area":4,"name":"SSL area","reported":false},)"
               R"({"area":5,"name":"HTML area","reported":true,"text":"H"}]},)"
               R"("after":{"form":4,"designated":1,"running":1,"areas":[)"
               R"({"area":1,"name":"program area 1","reported":true,"text":"A 1","designated":true,"running":true},)"
               R"({"area":2,"name":"program area 2","reported":true,"text":"B 2","designated":false,"running":false},)"
               R"({"area":3,"name":"SSH area","reported":true,"text":"S"},)"
               R"({"area":4,"name":"SSL area","reported":false},)"
               R"({"area":5,"name":"HTML area","reported":true,"text":"H"}]},)"
               R"("verify":{"area":2,"text":"B 2"}})")
        << QString("area 2: \"B 1\" -> \"B 2\"");
    // The reading drops halfWrittenDesignated, moves area into image, and adds the interruption
    // fields and reasonText.
    QTest::newRow("aborted, half-written")
        << QByteArray(R"({"time":"t","device":"d","command":"load","result":"aborted","ok":false,)"
                      R"("phase":"transfer","reason":"interrupted","attempts":1,"image":{"path":"/FW.A01",)"
                      R"("size":6000,"sent":1536,"complete":false},"area":1,"designation":"half-written",)"
                      R"("designatedArea":1,"halfWrittenDesignated":1})")
        << QByteArray(
               R"({"time":"t","device":"d","command":"load","result":"aborted","ok":false,"schema":1,)"
               R"("skipped":false,"interrupted":true,"interruption":"abort","phase":"transfer",)"
               R"("reason":"interrupted","reasonText":"the operator interrupted the run","attempts":1,)"
               R"("image":{"path":"/FW.A01","size":6000,"sent":1536,"complete":false,"area":1},)"
               R"("designation":"half-written","designatedArea":1})")
        << QString("d  load  aborted (transfer)");
    // The old string loadPort "9100" is read as the number 9100.
    QTest::newRow("stopped")
        << QByteArray(R"({"time":"t","device":"d","loadPort":"9100","command":"reset","result":"stopped",)"
                      R"("ok":false,"phase":"login","attempts":1})")
        << QByteArray(
               R"({"time":"t","device":"d","loadPort":9100,"command":"reset","result":"stopped","ok":false,"schema":1,)"
               R"("skipped":false,"interrupted":true,"interruption":"stop","phase":"login","attempts":1})")
        << QString("d  reset  stopped (login)");
    // A started line with no result reads as unfinished, and its area moves into image.
    QTest::newRow("started load")
        << QByteArray(R"({"time":"t","event":"started","run":"r2","index":0,"device":"d","command":"load",)"
                      R"("area":1,"image":{"path":"/FW.A01","size":6000}})")
        << QByteArray(R"({"time":"t","event":"started","run":"r2","index":0,"device":"d","command":"load",)"
                      R"("schema":1,"result":"unfinished","image":{"path":"/FW.A01","size":6000,"area":1}})")
        << QString("writing area 1");
    // A line of this schema is read as it is.
    QTest::newRow("current")
        << QByteArray(R"({"time":"t","schema":1,"device":"d","command":"reset","result":"ok","ok":true,)"
                      R"("skipped":false,"interrupted":false,"phase":"reset","attempts":1,"area":7})")
        << QByteArray(R"({"time":"t","schema":1,"device":"d","command":"reset","result":"ok","ok":true,)"
                      R"("skipped":false,"interrupted":false,"phase":"reset","attempts":1,"area":7})")
        << QString("d  reset  ok (reset)");
}

// Writes the stored line as the history's only line, then lists it twice: once with --json and
// once as plain text.
void TestCliSchema::olderHistoryLines()
{
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, read);
    QFETCH(QString, shown);
    QTemporaryDir dir;
    const QString path = dir.filePath("history.jsonl");
    QVERIFY(writeFile(path, stored + '\n'));

    const Run json = runCli({"history", "--json", "--history", path}, dir.path());
    QCOMPARE(json.exitCode, 0);
    // Exactly one object is printed, and it equals the expected reading.
    QCOMPARE(json.jsonLines(), QList<QJsonObject>{QJsonDocument::fromJson(read).object()});
    const Run plain = runCli({"history", "--history", path}, dir.path());
    QVERIFY2(plain.outText().contains(shown), qPrintable(plain.outText()));
    // Read, never rewritten.
    QCOMPARE(readFile(path), stored + '\n');
}

QTEST_GUILESS_MAIN(TestCliSchema)
#include "test_cli_schema.moc"
