// Help of qb47ldx-cli and qb47ldx-devsim: per command, --help-all, and never a device started for it.

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

namespace {

struct Output
{
    int exitCode = -1;
    bool finished = false;
    QString out;
    QString err;
};

Output run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    Output o;
    if (!p.waitForStarted(10000))
        return o;
    p.closeWriteChannel();
    o.finished = p.waitForFinished(10000);
    if (!o.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    o.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    o.out = QString::fromUtf8(p.readAllStandardOutput());
    o.err = QString::fromUtf8(p.readAllStandardError());
    return o;
}

Output cli(const QStringList& args)
{
    return run(QStringLiteral(QB_CLI_PATH), args);
}

// The long option names a help text lists ("--name").
QSet<QString> optionsIn(const QString& help)
{
    QSet<QString> names;
    const QRegularExpression re(QStringLiteral("^\\s+(?:-\\S+, )*(--[a-z][a-z-]*)"),
                                QRegularExpression::MultilineOption);
    for (auto it = re.globalMatch(help); it.hasNext();)
        names.insert(it.next().captured(1));
    return names;
}

const QStringList kCommands = {"info", "versionup", "load", "activate", "reset", "history"};

} // namespace

class TestCliHelp : public QObject
{
    Q_OBJECT

private slots:
    void commandHelp_data();
    void commandHelp();
    void generalHelp_data();
    void generalHelp();
    void helpAllShowsEveryCommand();
    void everyOptionBelongsToSomeCommand();
    void unknownCommandHelpIsUsageError();
    void simulatorHelpNeverServes_data();
    void simulatorHelpNeverServes();
};

void TestCliHelp::commandHelp_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("arguments"); // named in the usage line and under "Arguments:"
    QTest::addColumn<QStringList>("has");       // options listed
    QTest::addColumn<QStringList>("hasNot");    // options that do not apply
    QTest::newRow("info") << "info" << QStringList{"HOST"}
                          << QStringList{"--hosts", "--json", "--settings", "--retries", "--failed-hosts"}
                          << QStringList{"--dry-run", "--erase-timeout", "--skip-current", "--history"};
    QTest::newRow("versionup") << "versionup" << QStringList{"HOST"}
                               << QStringList{"--dry-run",      "--erase-timeout", "--parallel",  "--retries",
                                              "--skip-current", "--history",       "--no-history"}
                               << QStringList{};
    QTest::newRow("load") << "load" << QStringList{"HOST", "FILE"}
                          << QStringList{"--erase-timeout", "--keyfile", "--skip-current"}
                          << QStringList{"--dry-run"};
    QTest::newRow("activate") << "activate" << QStringList{"HOST", "1|2"} << QStringList{"--reply-timeout"}
                              << QStringList{"--dry-run", "--erase-timeout"};
    QTest::newRow("reset") << "reset" << QStringList{"HOST"} << QStringList{"--verbose", "--history"}
                           << QStringList{"--dry-run", "--erase-timeout", "--skip-current"};
    QTest::newRow("history") << "history" << QStringList{"HOST"} << QStringList{"--json", "--history"}
                             << QStringList{"--settings", "--hosts", "--retries", "--no-history"};
}

void TestCliHelp::commandHelp()
{
    QFETCH(QString, command);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, has);
    QFETCH(QStringList, hasNot);

    // Every way of asking gives the same text.
    const Output viaHelp = cli({"help", command});
    QCOMPARE(viaHelp.exitCode, 0);
    QVERIFY(viaHelp.err.isEmpty());
    for (const QStringList& other :
         {QStringList{command, "--help"}, QStringList{command, "-h"}, QStringList{"--help", command},
          QStringList{command, "--help-all"}, QStringList{command, "127.0.0.1", "--help"}}) {
        const Output o = cli(other);
        QCOMPARE(o.exitCode, 0);
        QCOMPARE(o.out, viaHelp.out);
    }

    const QString& h = viaHelp.out;
    QVERIFY2(h.startsWith("Usage: qb47ldx-cli " + command + " [options] "), qPrintable(h));
    for (const QString& a : arguments)
        QVERIFY2(h.section('\n', 0, 0).contains(a), qPrintable(a));
    const QString argSection = h.section("Arguments:\n", 1).section("\n\n", 0, 0);
    for (const QString& a : arguments)
        QVERIFY2(argSection.contains(QRegularExpression("^  " + QRegularExpression::escape(a) + "\\s",
                                                        QRegularExpression::MultilineOption)),
                 qPrintable(a));
    const QSet<QString> options = optionsIn(h.section("Options:\n", 1).section("\n\n", 0, 0));
    for (const QString& o : has)
        QVERIFY2(options.contains(o), qPrintable(o));
    for (const QString& o : hasNot)
        QVERIFY2(!options.contains(o), qPrintable(o));
    // Examples that run this very command.
    const QString examples = h.section("Examples:\n", 1);
    QVERIFY(!examples.trimmed().isEmpty());
    for (const QString& line : examples.split('\n', Qt::SkipEmptyParts))
        QVERIFY2(line == "  qb47ldx-cli " + command || line.startsWith("  qb47ldx-cli " + command + " "),
                 qPrintable(line));
}

void TestCliHelp::generalHelp_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("--help") << QStringList{"--help"};
    QTest::newRow("-h") << QStringList{"-h"};
    QTest::newRow("help") << QStringList{"help"};
}

void TestCliHelp::generalHelp()
{
    QFETCH(QStringList, args);
    const Output o = cli(args);
    QCOMPARE(o.exitCode, 0);
    QVERIFY2(o.out.contains(QRegularExpression("^Usage: \\S*qb47ldx-cli \\[options\\] command")),
             qPrintable(o.out));
    QVERIFY(o.out.contains("help COMMAND"));
    QVERIFY2(o.out.contains("3 interrupted"), qPrintable(o.out));
    for (const QString& c : kCommands)
        QVERIFY2(o.out.contains("  " + c + " "), qPrintable(c));
}

void TestCliHelp::helpAllShowsEveryCommand()
{
    const Output all = cli({"--help-all"});
    QCOMPARE(all.exitCode, 0);
    QVERIFY(all.out.startsWith(cli({"--help"}).out));
    for (const QString& c : kCommands)
        QVERIFY2(all.out.contains(cli({"help", c}).out), qPrintable(c));
}

void TestCliHelp::everyOptionBelongsToSomeCommand()
{
    QSet<QString> general = optionsIn(cli({"--help"}).out);
    QVERIFY(general.contains("--settings"));
    for (const QString& c : kCommands)
        general -= optionsIn(cli({"help", c}).out);
    general.remove("--version"); // the program's, not a command's
    QVERIFY2(general.isEmpty(), qPrintable(QStringList(general.values()).join(' ')));
}

void TestCliHelp::unknownCommandHelpIsUsageError()
{
    for (const QStringList& args : {QStringList{"help", "flash"}, QStringList{"flash", "--help"}}) {
        const Output o = cli(args);
        QCOMPARE(o.exitCode, 2);
        QVERIFY(o.out.isEmpty());
        QVERIFY2(o.err.contains("unknown command: flash"), qPrintable(o.err));
    }
}

void TestCliHelp::simulatorHelpNeverServes_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("--help") << QStringList{"--help"};
    QTest::newRow("--help-all") << QStringList{"--help-all"};
    QTest::newRow("-h with device options") << QStringList{"-h", "--devices", "2"};
    QTest::newRow("--help-all with ports")
        << QStringList{"--utility-port", "0", "--load-port", "0", "--help-all"};
}

void TestCliHelp::simulatorHelpNeverServes()
{
    QFETCH(QStringList, args);
    const Output o = run(QStringLiteral(QB_DEVSIM_PATH), args);
    QVERIFY2(o.finished, "the simulator kept running after a help request");
    QCOMPARE(o.exitCode, 0);
    QVERIFY(!o.out.contains("ready"));
    QVERIFY(o.out.startsWith("Usage: "));
    QVERIFY(optionsIn(o.out).contains("--fault-once"));
}

QTEST_GUILESS_MAIN(TestCliHelp)
#include "test_cli_help.moc"
