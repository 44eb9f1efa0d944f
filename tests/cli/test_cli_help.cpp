// Help of qb47ldx-cli and qb47ldx-devsim: per command, --help-all, and never a device started for it.

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Holds what one child process did. The defaults stay in place when the program never starts:
// finished false and exitCode -1.
struct Output
{
    int exitCode = -1;
    bool finished = false;
    QString out;
    QString err;
};

// Runs a program to its end and collects its exit code and both output streams. It waits up to 10
// s to start and 10 s to finish. A program still running after that is killed, and the result has
// finished false.
Output run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    Output o;
    // A program that cannot be started returns the default Output, so the caller sees exit code
    // -1.
    if (!p.waitForStarted(10000))
        return o;
    // Closing stdin means a program that reads input gets end of input at once instead of waiting
    // out the 10 s.
    p.closeWriteChannel();
    o.finished = p.waitForFinished(10000);
    // A hung program is killed so it does not outlive the test. The caller sees finished false and
    // can report that it kept running.
    if (!o.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    // A crash or a kill gives -1, which can never equal an expected 0 or 2.
    o.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    o.out = QString::fromUtf8(p.readAllStandardOutput());
    o.err = QString::fromUtf8(p.readAllStandardError());
    return o;
}

Output cli(const QStringList& args)
{
    // Runs the program at the path the QB_CLI_PATH macro gives, with no device and no environment
    // changes.
    return run(QStringLiteral(QB_CLI_PATH), args);
}

// The long option names a help text lists ("--name").
QSet<QString> optionsIn(const QString& help)
{
    QSet<QString> names;
    // The pattern looks at indented lines only. It skips any leading short forms with their ", "
    // and captures the first long name that starts with a lowercase letter. For example, "  -h,
    // --help   Show this help" gives "--help". A line holding only a short option adds nothing.
    const QRegularExpression re(QStringLiteral("^\\s+(?:-\\S+, )*(--[a-z][a-z0-9-]*)"),
                                QRegularExpression::MultilineOption);
    for (auto it = re.globalMatch(help); it.hasNext();)
        names.insert(it.next().captured(1));
    return names;
}

// Every command name, help included. The general help must list all seven, and --help-all must
// hold one usage block per name.
const QStringList kCommands = {"info", "versionup", "load", "activate", "reset", "history", "help"};

} // namespace

// Runs the CLI and the simulator as child processes and checks only their text and exit codes.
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
    void helpTextsAreTheToolsOwn();
    void mistypedNamesAreSuggested_data();
    void mistypedNamesAreSuggested();
    void simulatorHelpNeverServes_data();
    void simulatorHelpNeverServes();
};

// Each row gives a command, the arguments its usage line must name, options its help must list,
// and options it must not list.
void TestCliHelp::commandHelp_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("arguments"); // named in the usage line and under "Arguments:"
    QTest::addColumn<QStringList>("has");       // options listed
    QTest::addColumn<QStringList>("hasNot");    // options that do not apply
    // Every command lists the tool's own help options.
    QTest::newRow("info") << "info" << QStringList{"HOST"}
                          << QStringList{"--hosts", "--json",  "--settings", "--retries", "--failed-hosts",
                                         "--brief", "--quiet", "--help",     "--help-all"}
                          << QStringList{"--dry-run", "--erase-timeout", "--skip-current", "--history",
                                         "--expect-sha256"};
    QTest::newRow("versionup") << "versionup" << QStringList{"HOST"}
                               << QStringList{"--dry-run",    "--erase-timeout", "--parallel",
                                              "--retries",    "--skip-current",  "--history",
                                              "--no-history", "--quiet",         "--expect-sha256"}
                               << QStringList{"--brief"};
    QTest::newRow("load") << "load" << QStringList{"HOST", "FILE"}
                          << QStringList{"--erase-timeout", "--keyfile", "--skip-current", "--quiet",
                                         "--expect-sha256"}
                          << QStringList{"--dry-run", "--brief"};
    QTest::newRow("activate") << "activate" << QStringList{"HOST", "1|2"}
                              << QStringList{"--reply-timeout", "--quiet"}
                              << QStringList{"--dry-run", "--erase-timeout", "--brief", "--expect-sha256"};
    QTest::newRow("reset") << "reset" << QStringList{"HOST"}
                           << QStringList{"--verbose", "--history", "--quiet"}
                           << QStringList{"--dry-run", "--erase-timeout", "--skip-current", "--brief",
                                          "--expect-sha256"};
    QTest::newRow("history") << "history" << QStringList{"HOST"}
                             << QStringList{"--json", "--history", "--help", "--help-all"}
                             << QStringList{"--settings", "--hosts", "--retries",      "--no-history",
                                            "--quiet",    "--brief", "--expect-sha256"};
    QTest::newRow("help") << "help" << QStringList{"COMMAND"} << QStringList{"--help", "--help-all"}
                          << QStringList{"--settings", "--hosts", "--json", "--quiet"};
}

// Asks for one command's help in several ways, checks that every way gives the same text, then
// checks that text section by section.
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
    // These forms must print exactly the text of "help COMMAND". That includes --help-all after a
    // command, which prints only that command's help.
    QList<QStringList> others = {QStringList{command, "--help"}, QStringList{command, "-h"},
                                 QStringList{"--help", command}, QStringList{command, "--help-all"}};
    // "help HOST --help" asks for the help of a command named HOST.
    if (command != "help")
        others.append(QStringList{command, "127.0.0.1", "--help"});
    for (const QStringList& other : others) {
        const Output o = cli(other);
        QCOMPARE(o.exitCode, 0);
        QCOMPARE(o.out, viaHelp.out);
    }

    const QString& h = viaHelp.out;
    // The usage line must begin with the program and command name, followed by [options].
    QVERIFY2(h.startsWith("Usage: qb47ldx-cli " + command + " [options] "), qPrintable(h));
    for (const QString& a : arguments)
        QVERIFY2(h.section('\n', 0, 0).contains(a), qPrintable(a));
    // The text between "Arguments:" and the next blank line. Each argument must start a line
    // indented by two spaces and be followed by whitespace, for example "  HOST ...".
    const QString argSection = h.section("Arguments:\n", 1).section("\n\n", 0, 0);
    for (const QString& a : arguments)
        QVERIFY2(argSection.contains(QRegularExpression("^  " + QRegularExpression::escape(a) + "\\s",
                                                        QRegularExpression::MultilineOption)),
                 qPrintable(a));
    // Only the Options section up to its blank line is searched, so options in the examples or
    // other text do not count as listed.
    const QSet<QString> options = optionsIn(h.section("Options:\n", 1).section("\n\n", 0, 0));
    for (const QString& o : has)
        QVERIFY2(options.contains(o), qPrintable(o));
    for (const QString& o : hasNot)
        QVERIFY2(!options.contains(o), qPrintable(o));
    // Examples that run this very command.
    const QString examples = h.section("Examples:\n", 1);
    QVERIFY(!examples.trimmed().isEmpty());
    // Every example line must run this command: either the bare command, or the command followed
    // by a space. An example such as "qb47ldx-cli infox" or one for another command fails.
    for (const QString& line : examples.split('\n', Qt::SkipEmptyParts))
        QVERIFY2(line == "  qb47ldx-cli " + command || line.startsWith("  qb47ldx-cli " + command + " "),
                 qPrintable(line));
}

// Three ways of asking for the general help, all expected to give exit code 0.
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
    // \S* allows any path in front of the program name, since the general usage line may show it
    // as it was invoked.
    QVERIFY2(o.out.contains(QRegularExpression("^Usage: \\S*qb47ldx-cli \\[options\\] command")),
             qPrintable(o.out));
    QVERIFY(o.out.contains("help COMMAND"));
    QVERIFY2(o.out.contains("3 interrupted"), qPrintable(o.out));
    // Each command must appear with two spaces before it and one after, as a list entry, not only
    // inside other words.
    for (const QString& c : kCommands)
        QVERIFY2(o.out.contains("  " + c + " "), qPrintable(c));
}

// --help-all must print the general help first, then contain each command's help word for word as
// "help COMMAND" prints it.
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
    // Starts from the options in the general help and removes every option some command lists.
    // Anything left over is an option no command owns. If, say, --settings were listed nowhere
    // else, it would remain and fail the check.
    QSet<QString> general = optionsIn(cli({"--help"}).out);
    QVERIFY(general.contains("--settings"));
    for (const QString& c : kCommands)
        general -= optionsIn(cli({"help", c}).out);
    general.remove("--version"); // the program's, not a command's
    QVERIFY2(general.isEmpty(), qPrintable(QStringList(general.values()).join(' ')));
}

void TestCliHelp::unknownCommandHelpIsUsageError()
{
    // Both ways of asking for an unknown command's help are usage errors: exit code 2, stdout
    // empty, the message on stderr.
    for (const QStringList& args : {QStringList{"help", "flash"}, QStringList{"flash", "--help"}}) {
        const Output o = cli(args);
        QCOMPARE(o.exitCode, 2);
        QVERIFY(o.out.isEmpty());
        QVERIFY2(o.err.contains("unknown command: flash"), qPrintable(o.err));
    }
}

// Qt's own texts for its help options ("Displays help, including generic Qt options.") say nothing of
// this tool; every option line is the tool's.
void TestCliHelp::helpTextsAreTheToolsOwn()
{
    const Output all = cli({"--help-all"});
    QCOMPARE(all.exitCode, 0);
    // The word "Displays" begins Qt's built-in help texts and must appear nowhere in the output.
    QVERIFY2(!all.out.contains("Displays"), qPrintable(all.out));
    QVERIFY(!all.out.contains("generic Qt options"));
    QVERIFY(all.out.contains(
        QRegularExpression("^  -h, --help +Show this help", QRegularExpression::MultilineOption)));
    QVERIFY(all.out.contains(
        QRegularExpression("^  --help-all +Show this help followed by the help of every command",
                           QRegularExpression::MultilineOption)));
    // Each help option must carry the tool's own wording, each on its own line.
    QVERIFY(all.out.contains(QRegularExpression("^  -v, --version +Show the program's version",
                                                QRegularExpression::MultilineOption)));
    // Every command's help, the help command's own included.
    QCOMPARE(all.out.count(QRegularExpression("^Usage: qb47ldx-cli \\S+ \\[options\\]",
                                              QRegularExpression::MultilineOption)),
             kCommands.size());
}

void TestCliHelp::mistypedNamesAreSuggested_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    // Each row gives arguments and the text stderr must contain. A row whose text has no "did you
    // mean" also requires that no suggestion appears at all.
    QTest::newRow("letters swapped") << QStringList{"verisonup", "127.0.0.1"}
                                     << "unknown command: verisonup (did you mean versionup?)";
    QTest::newRow("letter missing") << QStringList{"rset", "127.0.0.1"}
                                    << "unknown command: rset (did you mean reset?)";
    QTest::newRow("upper case") << QStringList{"INFO", "127.0.0.1"} << "(did you mean info?)";
    QTest::newRow("help of a mistyped command")
        << QStringList{"help", "histroy"} << "unknown command: histroy (did you mean history?)";
    // The "\n" requires the message to end right after the name, so no suggestion may follow on
    // that line.
    QTest::newRow("nothing close") << QStringList{"flash", "127.0.0.1"} << "unknown command: flash\n";
    QTest::newRow("option letter missing") << QStringList{"versionup", "--dry-rn", "127.0.0.1"}
                                           << "Unknown option 'dry-rn'. (did you mean --dry-run?)";
    QTest::newRow("option without its dash")
        << QStringList{"versionup", "--dryrun", "127.0.0.1"} << "(did you mean --dry-run?)";
    QTest::newRow("long option with one dash")
        << QStringList{"versionup", "-dry-run", "127.0.0.1"} << "(did you mean --dry-run?)";
    QTest::newRow("start of an option")
        << QStringList{"info", "--conn", "127.0.0.1"} << "(did you mean --connect-timeout?)";
    QTest::newRow("letters swapped in an option")
        << QStringList{"info", "--retires", "127.0.0.1"} << "(did you mean --retries?)";
    // The value after "=" must not stop the option name from being matched against known options.
    QTest::newRow("option with a value")
        << QStringList{"info", "--hots=fleet.txt"} << "(did you mean --hosts?)";
}

void TestCliHelp::mistypedNamesAreSuggested()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    const Output o = cli(args);
    // Every mistyped name is a usage error, exit code 2. Nothing goes to stdout, and the message
    // goes to stderr.
    QCOMPARE(o.exitCode, 2);
    QVERIFY(o.out.isEmpty());
    QVERIFY2(o.err.contains(message), qPrintable(o.err));
    if (!message.contains("did you mean"))
        QVERIFY2(!o.err.contains("did you mean"), qPrintable(o.err));
}

void TestCliHelp::simulatorHelpNeverServes_data()
{
    // Help is asked for together with options that would otherwise make the simulator start
    // devices or ports.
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
    // finished is false only when run() had to kill the process after 10 s, which means the
    // simulator started serving.
    QVERIFY2(o.finished, "the simulator kept running after a help request");
    QCOMPARE(o.exitCode, 0);
    // The simulator prints "ready" only when it serves, so its absence shows nothing was started.
    // Its own help must also list --fault-once.
    QVERIFY(!o.out.contains("ready"));
    QVERIFY(o.out.startsWith("Usage: "));
    QVERIFY(optionsIn(o.out).contains("--fault-once"));
}

QTEST_GUILESS_MAIN(TestCliHelp)
#include "test_cli_help.moc"
