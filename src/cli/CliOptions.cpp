/*
 * Turns the program's argument list into a CliOptions value, or prints help or the version, or
 * returns an error text. parse declares the option table on a QCommandLineParser and dispatches
 * help first. It then runs a chain of take* steps that each fill part of CliOptions and return a
 * problem text; the first problem stops the chain, and the history command leaves after its own
 * step. The same file reads and writes hosts lists: readHostsFile chooses how to read by what the
 * path is (standard input, a FIFO or a regular file), parseHosts turns lines into HostSpec
 * entries, and writeHostsFile writes that line format back. suggestions supplies the did-you-mean
 * hints for mistyped commands and options.
 */
#include "cli/CliOptions.h"

#include "app/IniFile.h"
#include "app/SafeFile.h"
#include "cli/CliHelp.h"
#include "eventloop/EventLoopChoice.h"

#include <QCommandLineParser>
#include <QFile>
#include <QTextStream>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The general help's description. Nothing derives its command summary from commandWords, kCommands
// or CliHelp's table, so a new command must be added to each.
const char* const kDescription =
    "Headless loader for QB47 controller devices: the window's session without the window.\n"
    "\n"
    "Commands:\n"
    "  info HOST...                 log in and print the area table and the target check\n"
    "  versionup HOST...            the window's automatic version-up: file by the running area,\n"
    "                               designate program area 1, load, reset (--dry-run: plan only)\n"
    "  load HOST... FILE            load FILE into the area its last character names, then reset\n"
    "  activate HOST... 1|2         designate program area 1 or 2 to run\n"
    "  reset HOST...                reset the device's CPU\n"
    "  history [HOST]               show what earlier runs wrote where (--json: as stored)\n"
    "  help [COMMAND]               show a command's arguments, options and examples\n"
    "\n"
    "HOST is an IPv4 address or a host name, optionally followed by \":\" and the utility port\n"
    "(default 9000), as in the window's address field. --hosts FILE adds one device per line:\n"
    "\"HOST[:PORT] [LOADPORT]\"; blank lines and lines starting with \"#\" are skipped. --hosts -\n"
    "reads the list from standard input (a pipe, --hosts /dev/stdin and <(...) work too).\n"
    "\n"
    "Settings come from the window's settings file or --settings: qb47ldx.Ini beside the program\n"
    "when it is there or the program's folder is writable, else ~/.config/qb47ldx/qb47ldx.Ini.\n"
    "The command line overrides them and never writes the file. The password is taken from\n"
    "--password, else the QB47LDX_PASSWORD environment variable, else a prompt without echo on a\n"
    "terminal when the settings file holds no PASS, else the settings' PASS.\n"
    "\n"
    "Exit codes: 0 every device succeeded (or was skipped), 1 some device failed, 2 usage or settings\n"
    "error, 3 interrupted (devices left undone, no transfer cut short), 4 interrupted twice (devices\n"
    "cut short).\n"
    "\n"
    "'qb47ldx-cli help COMMAND' or 'qb47ldx-cli COMMAND --help' shows a command's arguments, options\n"
    "and examples; --help-all shows them for every command.";

// Accepts decimal seconds in (0, kMaxTimeoutSeconds] and stores them as milliseconds; *ms is
// written only on success. Rounding is to the nearest millisecond with a floor of 1, so "0.0004"
// gives 1 ms and "2.5" gives 2500; NaN and infinities fail the isfinite check.
bool parseSeconds(const QString& text, int* ms)
{
    bool ok = false;
    const double s = text.toDouble(&ok);
    if (!ok || !std::isfinite(s) || s <= 0 || s > CliOptions::kMaxTimeoutSeconds)
        return false;
    *ms = std::max(1, static_cast<int>(std::lround(s * 1000)));
    return true;
}

// Only plain ASCII digits, at most five of them, in 1..65535: "00080" passes as 80, while "+80", "
// 80" and "65536" fail; the length check keeps toInt from seeing long input.
bool isPortNumber(const QString& text)
{
    if (text.isEmpty() || text.size() > 5)
        return false;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    const int v = text.toInt();
    return v >= 1 && v <= 65535;
}

// The words that suggestions draws on for a mistyped command; unlike kCommands in takeCommand, it
// includes help.
const QStringList& commandWords()
{
    static const QStringList words = {"info", "versionup", "load", "activate", "reset", "history", "help"};
    return words;
}

// An empty list gives an empty text, so callers can append the result unconditionally; {"info"}
// with no prefix gives " (did you mean info?)".
QString didYouMean(const QStringList& names, const QString& prefix)
{
    if (names.isEmpty())
        return {};
    QStringList shown;
    for (const QString& n : names)
        shown.append(prefix + n);
    return QStringLiteral(" (did you mean %1?)").arg(shown.join(QLatin1String(" or ")));
}

QString unknownCommand(const QString& typed)
{
    return "unknown command: " + typed + didYouMean(CliOptions::suggestions(typed, commandWords()), {});
}

// --help and --help-all, "help [COMMAND]" and "COMMAND --help": printed, never a usage error unless the
// command is unknown.
std::optional<CliOptions> showHelp(const QCommandLineParser& p, const QList<QCommandLineOption>& options,
                                   QString* error)
{
    // A copy, so the leading "help" word can be dropped without touching the parser.
    QStringList args = p.positionalArguments();
    // "help" alone is the general help; "help help" and "help --help" are the help command's own.
    const bool asked = p.isSet("help") || p.isSet("help-all");
    // Traced: "help" drops the word and shows the general help; "help load" drops it and shows
    // load's; "help --help" keeps it (one word and a help flag) and shows the help command's own;
    // "load --help" shows load's.
    if (!args.isEmpty() && args.first() == QLatin1String("help") && (args.size() > 1 || !asked))
        args.removeFirst();
    QString text;
    if (args.isEmpty()) {
        // Without a command, --help-all appends every command's help to Qt's general text.
        text = p.isSet("help-all") ? CliHelp::allHelp(p.helpText(), options) : p.helpText();
    } else if (const std::optional<QString> command = CliHelp::commandHelp(args.first(), options)) {
        text = *command;
    } else {
        *error = unknownCommand(args.first());
        return std::nullopt;
    }
    // Every path returns nullopt; an empty *error tells the caller that help was printed, not that
    // a usage error was found.
    QTextStream(stdout) << text;
    error->clear();
    return std::nullopt;
}

} // namespace

// The switch names the six commands of kCommands in takeCommand; "?" is returned for any other
// value of the enum.
const char* CliOptions::commandName(Command c)
{
    switch (c) {
    case Command::Info:
        return "info";
    case Command::VersionUp:
        return "versionup";
    case Command::Load:
        return "load";
    case Command::Activate:
        return "activate";
    case Command::Reset:
        return "reset";
    case Command::History:
        return "history";
    }
    return "?";
}

namespace {

// The options: name, help text, value name (none for a switch).
struct OptionText
{
    const char* name;
    const char* help;
    const char* value;
};

// The order here is the order of the Options section in the general help and in each command's
// help; name is the long name, and a null value marks a switch.
const OptionText kOptions[] = {
    {"help", "Show this help, or with a command that command's help.", nullptr},
    {"help-all", "Show this help followed by the help of every command, with all their options.", nullptr},
    {"settings", "Settings file [the window's qb47ldx.Ini].", "FILE"},
    {"user", "User name [settings ID].", "NAME"},
    {"password", "Password. Visible in the process list: prefer QB47LDX_PASSWORD.", "PW"},
    {"keyfile", "Key file [<working dir>/<settings KEYFILE>.KYF].", "PATH"},
    {"dns", "DNS server for host names, dotted IPv4 [settings DNS] and port [53].", "ADDR[:PORT]"},
    {"load-port", "Load port [settings PORT].", "PORT"},
    {"connect-timeout", "Seconds to wait for a connection [10].", "S"},
    {"reply-timeout", "Seconds to wait for each reply [30].", "S"},
    {"erase-timeout", "Seconds to wait for the reply to the load start, while the device erases [120].", "S"},
    {"hosts", "Read devices from FILE, one per line; \"-\" reads standard input (a pipe).", "FILE"},
    {"parallel", "Devices worked on at once [16].", "N"},
    {"canary", "Work on the first N devices alone; start the others only if all N succeeded.", "N"},
    {"max-failures", "Start no further device once N devices (or N% of them) have failed.", "N|N%"},
    {"dry-run", "versionup: print the plan and change nothing.", nullptr},
    {"verbose", "Protocol trace on standard error (hex of every message).", nullptr},
    {"json", "One JSON object per event and a summary on standard output.", nullptr},
    {"brief",
     "info: one line per device (designated, running, program area texts, target), then the summary.",
     nullptr},
    {"quiet", "Only failures and the summary on standard output (not with --json).", nullptr},
    {"expect-sha256",
     "versionup, load: refuse the run unless the image has this SHA-256 (64 hex digits); versionup names "
     "the image, FILE2=HEX or FILE3=HEX, once for each image the run may use.",
     "[FILE2=|FILE3=]HEX"},
    {"verify", "versionup, load: after the CPU reset, log in again and check what the device holds.",
     nullptr},
    {"verify-timeout", "Seconds the device may take to come back after the reset [120].", "S"},
    {"force", "load: write the program area that is running.", nullptr},
    {"retries",
     "Try a device up to N more times, waiting 1 s, 2 s, 4 s ... (at most 30 s) between, when it fails "
     "before its area table is in (resolve, connect, login, authenticate) [0].",
     "N"},
    {"failed-hosts", "Write the devices that failed or were left undone to FILE, as a hosts file.", "FILE"},
    {"skip-current",
     "versionup, load: leave a device alone whose target area already holds the version the settings "
     "announce for it.",
     nullptr},
    {"run-written",
     "versionup: designate the program area written (instead of program area 1) once the load is whole, "
     "so the device runs the new image after the reset.",
     nullptr},
    {"history", "History file [history.jsonl in the user's data folder for qb47ldx-cli].", "FILE"},
    {"no-history", "Write no history line.", nullptr},
    {"event-loop", "Event loop: epoll [default], or qt for Qt's own dispatcher.", "KIND"},
};

// The tool's own help and version options, not Qt's, so every line of the help is the tool's text.
QList<QCommandLineOption> declareOptions(QCommandLineParser& p)
{
    p.setApplicationDescription(QString::fromUtf8(kDescription));
    p.addPositionalArgument("command", "info, versionup, load, activate, reset, history or help.");
    p.addPositionalArgument("args", "Hosts, then the file (load) or the area (activate).", "[args...]");
    QList<QCommandLineOption> options;
    for (const OptionText& t : kOptions) {
        QStringList names{QString::fromLatin1(t.name)};
        // help also gets the short "-h"; listing it first leaves the long name last, which
        // CliHelp's option filter relies on.
        if (names.first() == QLatin1String("help"))
            names.prepend(QStringLiteral("h"));
        options.append(
            t.value ? QCommandLineOption(names, QString::fromUtf8(t.help), QString::fromLatin1(t.value))
                    : QCommandLineOption(names, QString::fromUtf8(t.help)));
    }
    // version is added to the parser but not to the returned list, so no command's help shows it
    // while parse can still test it.
    p.addOptions(options);
    p.addOption(QCommandLineOption({QStringLiteral("v"), QStringLiteral("version")},
                                   QStringLiteral("Show the program's version.")));
    return options;
}

// Every long option name, for suggestions.
QStringList optionNames()
{
    // Same order as kOptions plus version; help and help-all are included, so they can be
    // suggested too.
    QStringList names;
    for (const OptionText& t : kOptions)
        names.append(QString::fromLatin1(t.name));
    names.append(QStringLiteral("version"));
    return names;
}

// " (did you mean --x?)" for mistyped options; a long option written with one dash ("-dry-run", which
// the parser reads as the short options d, r, y, ...) is named whole.
QString optionHints(const QStringList& arguments, const QStringList& unknown)
{
    QStringList typed;
    // Starts at 1 to skip the program name, and stops at "--", after which every word is
    // positional.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == QLatin1String("--"))
            break;
        // A single-dash word longer than two characters is taken as an intended long option:
        // "-dry-run" yields "dry-run" and "-parallel=4" yields "parallel".
        if (a.size() > 2 && a.startsWith(QLatin1Char('-')) && !a.startsWith(QLatin1String("--")))
            typed.append(a.mid(1).section(QLatin1Char('='), 0, 0));
    }
    for (const QString& name : unknown) {
        // Names shorter than three characters, such as the single letters split from a one-dash
        // word, are too short to give a useful match.
        if (name.size() >= 3)
            typed.append(name);
    }
    QStringList hints;
    for (const QString& t : typed) {
        const QStringList close = CliOptions::suggestions(t, optionNames());
        // A hint text is added only once, so two typings close to the same option give a single
        // hint.
        if (!close.isEmpty() && !hints.contains(didYouMean(close, QStringLiteral("--"))))
            hints.append(didYouMean(close, QStringLiteral("--")));
    }
    return hints.join(QString());
}

using Command = CliOptions::Command;

// An error text, or nothing when all is well.
using Problem = std::optional<QString>;

Problem takeCommand(QStringList* args, CliOptions* o)
{
    // help is absent: parse hands any leading "help" to showHelp before this step, so it never
    // arrives here.
    static const std::pair<const char*, Command> kCommands[] = {
        {"info", Command::Info},         {"versionup", Command::VersionUp}, {"load", Command::Load},
        {"activate", Command::Activate}, {"reset", Command::Reset},         {"history", Command::History},
    };
    if (args->isEmpty())
        return QStringLiteral("no command given");
    // Removes the command word, so the later steps see only its arguments.
    const QString command = args->takeFirst();
    for (const auto& [name, value] : kCommands) {
        if (command == QLatin1String(name)) {
            o->command = value;
            return std::nullopt;
        }
    }
    return unknownCommand(command);
}

// The output and history options; for the history command, its one HOST.
Problem takeHistoryOptions(const QCommandLineParser& p, const QStringList& args, CliOptions* o)
{
    // json, historyPath and noHistory are filled here for every command; takeRunOptions and
    // takeViewOptions read them later.
    o->json = p.isSet("json");
    o->historyPath = p.value("history");
    o->noHistory = p.isSet("no-history");
    if (o->command == Command::History) {
        // history names at most one device and takes none from a list.
        if (args.size() > 1 || p.isSet("hosts"))
            return QStringLiteral("history: at most one HOST");
        if (o->noHistory)
            return QStringLiteral("history: --no-history has no history to show");
        for (const char* name : {"brief", "quiet", "expect-sha256"}) {
            if (p.isSet(name))
                return QStringLiteral(
                           "history: --%1 does not apply (history lists entries; it runs no device)")
                    .arg(QLatin1String(name));
        }
        // args.value(0) gives an empty QString when args is empty, leaving historyHost empty when
        // no HOST was given.
        o->historyHost = args.value(0);
        return std::nullopt;
    }
    if (o->noHistory && p.isSet("history"))
        return QStringLiteral("--history and --no-history: one or the other");
    return std::nullopt;
}

// What follows the command: hosts, then the file (load) or the area (activate); and --hosts.
Problem takeTargets(const QCommandLineParser& p, QStringList args, CliOptions* o)
{
    // args is a copy: taking FILE or the area off its end leaves the caller's list alone, and the
    // remaining words are all hosts, so "load a b FILE3.A02" gives hosts a and b.
    if (o->command == Command::Load) {
        if (args.isEmpty())
            return QStringLiteral("load: no FILE given");
        o->loadFile = args.takeLast();
    }
    if (o->command == Command::Activate) {
        if (args.isEmpty())
            return QStringLiteral("activate: no area given (1 or 2)");
        const QString a = args.takeLast();
        if (a != "1" && a != "2")
            return "activate: the area is 1 or 2, not " + a;
        // a is "1" or "2" here, so toInt cannot fail.
        o->area = a.toInt();
    }
    for (const QString& h : args) {
        if (h.isEmpty())
            return QStringLiteral("empty host");
        // Command-line hosts carry no load port; origin records where the entry came from, as
        // parseHosts does with "path line N".
        o->hosts.append({h, {}, QStringLiteral("the command line")});
    }
    if (p.isSet("hosts")) {
        QList<HostSpec> fromFile;
        QString error;
        o->hostsSource = p.value("hosts");
        if (o->hostsSource.isEmpty())
            return QStringLiteral("--hosts: a file name, or - for standard input");
        // hostsFromStdin is decided by what the path refers to, so /dev/stdin counts as well as
        // "-".
        o->hostsFromStdin = isStandardInput(o->hostsSource);
        if (!CliOptions::readHostsFile(o->hostsSource, &fromFile, &error))
            return error;
        o->hosts += fromFile;
    }
    // A list that names no device (what --failed-hosts writes when nothing failed) is a run with nothing
    // to do, not a mistake; the caller says so.
    if (o->hosts.isEmpty() && o->hostsSource.isEmpty())
        return QStringLiteral("%1: no HOST given").arg(QLatin1String(CliOptions::commandName(o->command)));
    // The limit is checked on the combined list; parseHosts limits only the file's own entries.
    if (o->hosts.size() > CliOptions::kMaxHosts)
        return QStringLiteral("more than %1 devices").arg(CliOptions::kMaxHosts);
    return std::nullopt;
}

// Who logs in where: what overrides the settings.
Problem takeConnection(const QCommandLineParser& p, CliOptions* o)
{
    // settingsPath is taken even when empty; user, password and keyfile are written only when
    // given, so otherwise those fields keep their defaults.
    o->settingsPath = p.value("settings");
    if (p.isSet("user"))
        o->user = p.value("user");
    if (p.isSet("password"))
        o->password = p.value("password");
    if (p.isSet("keyfile"))
        o->keyFile = p.value("keyfile");
    if (p.isSet("dns")) {
        // ADDR or ADDR:PORT: a resolver on another port than 53 (a local one, a test's).
        const QString v = p.value("dns");
        const qsizetype colon = v.indexOf(QLatin1Char(':'));
        o->dns = colon < 0 ? v : v.left(colon);
        if (colon >= 0) {
            o->dnsPort = v.mid(colon + 1);
            if (!isPortNumber(o->dnsPort))
                return QStringLiteral("--dns: ADDR[:PORT], the port 1..65535");
        }
    }
    if (p.isSet("load-port")) {
        if (!isPortNumber(p.value("load-port")))
            return QStringLiteral("--load-port: a port number, 1..65535");
        // Stored only after the check, as the text given.
        o->loadPort = p.value("load-port");
    }
    return std::nullopt;
}

Problem takeTimeouts(const QCommandLineParser& p, CliOptions* o)
{
    // Pointers to members let one loop parse all four timeouts; each member keeps its default
    // unless its option is set and valid.
    const std::pair<const char*, int CliOptions::*> kTimeouts[] = {
        {"connect-timeout", &CliOptions::connectTimeoutMs},
        {"reply-timeout", &CliOptions::replyTimeoutMs},
        {"erase-timeout", &CliOptions::eraseTimeoutMs},
        {"verify-timeout", &CliOptions::verifyTimeoutMs},
    };
    for (const auto& [name, member] : kTimeouts) {
        // The first failing option returns; its value is cut to 40 characters in the message.
        if (p.isSet(name) && !parseSeconds(p.value(name), &(o->*member)))
            return QStringLiteral("--%1: seconds, more than 0 and at most %2 (a day), not %3")
                .arg(QLatin1String(name))
                .arg(CliOptions::kMaxTimeoutSeconds)
                .arg(p.value(name).left(40));
    }
    return std::nullopt;
}

// A whole number in [low, high] from an option that is set.
bool takeNumber(const QCommandLineParser& p, const char* name, int low, int high, int* out)
{
    // *out is written even when out of range; callers then return an error, and parse discards the
    // whole CliOptions.
    bool ok = false;
    *out = p.value(name).toInt(&ok);
    return ok && *out >= low && *out <= high;
}

// How the run goes: the switches and the fleet options, and which command each belongs to.
Problem takeRunOptions(const QCommandLineParser& p, CliOptions* o)
{
    // writes marks the commands that load an image; verify and skip-current are limited to them.
    const bool writes = o->command == Command::VersionUp || o->command == Command::Load;
    o->verify = p.isSet("verify");
    o->force = p.isSet("force");
    if (o->verify && !writes)
        return QStringLiteral("--verify: only with versionup or load");
    if (o->force && o->command != Command::Load)
        return QStringLiteral("--force: only with load");
    if (p.isSet("parallel") && !takeNumber(p, "parallel", 1, CliOptions::kMaxParallel, &o->parallel))
        return QStringLiteral("--parallel: 1..%1").arg(CliOptions::kMaxParallel);
    if (p.isSet("canary") && !takeNumber(p, "canary", 1, CliOptions::kMaxHosts, &o->canary))
        return QStringLiteral("--canary: 1..%1 devices").arg(CliOptions::kMaxHosts);
    if (p.isSet("max-failures")) {
        QString value = p.value("max-failures").trimmed();
        // A trailing % makes the number a share: "10%" gives 10 with maxFailuresPercent set and an
        // upper bound of 100, while "10" is a count bounded by kMaxHosts; "0" and "0%" fail.
        o->maxFailuresPercent = value.endsWith(QLatin1Char('%'));
        if (o->maxFailuresPercent)
            value.chop(1);
        bool ok = false;
        o->maxFailures = value.toInt(&ok);
        const int high = o->maxFailuresPercent ? 100 : CliOptions::kMaxHosts;
        if (!ok || o->maxFailures < 1 || o->maxFailures > high)
            return QStringLiteral("--max-failures: a number of devices (1..%1) or a share (1%..100%)")
                .arg(CliOptions::kMaxHosts);
    }

    o->dryRun = p.isSet("dry-run");
    if (o->dryRun && o->command != Command::VersionUp)
        return QStringLiteral("--dry-run belongs to versionup");
    o->verbose = p.isSet("verbose");
    // Installed from argv before the application existed; only its value is checked here.
    if (p.isSet("event-loop") && !EventLoopChoice::fromText(p.value("event-loop")))
        return QStringLiteral("--event-loop: epoll or qt");
    // --retries accepts 0, unlike --parallel and --canary, whose lower bound is 1.
    if (p.isSet("retries") && !takeNumber(p, "retries", 0, CliOptions::kMaxRetries, &o->retries))
        return QStringLiteral("--retries: 0..%1").arg(CliOptions::kMaxRetries);
    if (p.isSet("failed-hosts")) {
        o->failedHostsPath = p.value("failed-hosts");
        if (o->failedHostsPath.isEmpty())
            return QStringLiteral("--failed-hosts: a file name");
    }
    o->runWritten = p.isSet("run-written");
    if (o->runWritten && o->command != Command::VersionUp)
        return QStringLiteral("--run-written: only with versionup");
    o->skipCurrent = p.isSet("skip-current");
    if (o->skipCurrent && !writes)
        return QStringLiteral("--skip-current: only with versionup or load");
    // Catches --history given with an empty value; historyPath was filled in takeHistoryOptions.
    if (p.isSet("history") && o->historyPath.isEmpty())
        return QStringLiteral("--history: a file name");
    return std::nullopt;
}

// How the run is shown. --json is for programs and always carries every event, so a text view does
// not combine with it: a filtered stream would read as a whole one.
Problem takeViewOptions(const QCommandLineParser& p, CliOptions* o)
{
    o->brief = p.isSet("brief");
    o->quiet = p.isSet("quiet");
    if (o->brief && o->command != Command::Info)
        return QStringLiteral("--brief: only with info");
    // Relies on o->json having been set by takeHistoryOptions; --quiet is refused only with
    // --json, not by command.
    for (const char* name : {"brief", "quiet"}) {
        if (o->json && p.isSet(name))
            return QStringLiteral("--%1 and --json: one or the other (--json always writes every event; "
                                  "filter it, e.g. with jq)")
                .arg(QLatin1String(name));
    }
    return std::nullopt;
}

bool isSha256Hex(const QString& text)
{
    // Exactly 64 characters, each a digit or a letter a to f in either case.
    if (text.size() != 64)
        return false;
    for (QChar c : text) {
        if (!c.isDigit() && !(c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
            return false;
    }
    return true;
}

// --expect-sha256: HEX for load's image; FILE2=HEX / FILE3=HEX for versionup, whose image depends on
// each device's running area.
Problem takeExpectations(const QCommandLineParser& p, CliOptions* o)
{
    const QStringList values = p.values("expect-sha256");
    if (values.isEmpty())
        return std::nullopt;
    if (o->command != Command::Load && o->command != Command::VersionUp)
        return QStringLiteral("--expect-sha256: only with versionup or load");
    for (const QString& v : values) {
        // For load, a value is the bare hex stored under "FILE"; for versionup, the part before
        // the first "=" names the image and is upper-cased, so "file2=..." counts as FILE2.
        const qsizetype eq = v.indexOf(QLatin1Char('='));
        QString key = QStringLiteral("FILE");
        if (o->command == Command::Load) {
            if (eq >= 0)
                return QStringLiteral("load: --expect-sha256 takes the SHA-256 alone (64 hex digits): the "
                                      "image is FILE");
        } else {
            if (eq < 0)
                return QStringLiteral("versionup: --expect-sha256 names the image: FILE2=HEX or FILE3=HEX");
            key = v.left(eq).toUpper();
            if (key != QLatin1String("FILE2") && key != QLatin1String("FILE3"))
                return QStringLiteral("--expect-sha256: FILE2=HEX or FILE3=HEX, not %1=")
                    .arg(v.left(eq).left(40));
        }
        const QString hex = eq < 0 ? v : v.mid(eq + 1);
        if (!isSha256Hex(hex))
            return QStringLiteral("--expect-sha256: a SHA-256 is 64 hex digits, not \"%1\"")
                .arg(hex.left(80));
        // One expectation per image: a second FILE2 value, or a second bare value for load, is an
        // error, not an override.
        if (o->expectSha256.contains(key))
            return QStringLiteral("--expect-sha256: %1 given twice")
                .arg(key == "FILE" ? QStringLiteral("the SHA-256") : key);
        // Stored as the raw digest bytes, not the hex text.
        o->expectSha256.insert(key, QByteArray::fromHex(hex.toLatin1()));
    }
    return std::nullopt;
}

} // namespace

std::optional<CliOptions> CliOptions::parse(const QStringList& arguments, QString* error)
{
    QCommandLineParser p;
    const QList<QCommandLineOption> options = declareOptions(p);
    // On a parse error the hints are appended to Qt's message; an unknown "--dryrun" adds " (did
    // you mean --dry-run?)".
    if (!p.parse(arguments)) {
        *error = p.errorText() + optionHints(arguments, p.unknownOptionNames());
        return std::nullopt;
    }
    // Help is handled before --version and before any command check, so "--help --version" prints
    // help.
    if (p.isSet("help") || p.isSet("help-all") || p.positionalArguments().value(0) == QLatin1String("help"))
        return showHelp(p, options, error);
    if (p.isSet("version")) {
        QTextStream(stdout) << "qb47ldx-cli 1.0\n";
        error->clear();
        return std::nullopt;
    }

    CliOptions o;
    QStringList args = p.positionalArguments();
    // Each step runs only while no problem has been found, and the order matters:
    // takeHistoryOptions fills json and historyPath, which takeRunOptions and takeViewOptions
    // read.
    Problem problem = takeCommand(&args, &o);
    if (!problem)
        problem = takeHistoryOptions(p, args, &o);
    // history needs nothing past its own step: targets, connection, timeouts and the other options
    // are not parsed or checked for it.
    if (!problem && o.command == Command::History)
        return o;
    if (!problem)
        problem = takeTargets(p, args, &o);
    if (!problem)
        problem = takeConnection(p, &o);
    if (!problem)
        problem = takeTimeouts(p, &o);
    if (!problem)
        problem = takeRunOptions(p, &o);
    if (!problem)
        problem = takeViewOptions(p, &o);
    if (!problem)
        problem = takeExpectations(p, &o);
    if (problem) {
        *error = *problem;
        return std::nullopt;
    }
    return o;
}

bool CliOptions::writesHistory() const
{
    // --no-history wins over every command; otherwise only runs that may change a device write a
    // line, and a dry-run versionup changes nothing.
    if (noHistory)
        return false;
    switch (command) {
    case Command::VersionUp:
        return !dryRun;
    case Command::Load:
    case Command::Activate:
    case Command::Reset:
        return true;
    case Command::Info:
    case Command::History:
        return false;
    }
    return false;
}

bool CliOptions::writeHostsFile(const QString& path, const QList<HostSpec>& hosts, const QStringList& notes,
                                const QString& header, QString* error)
{
    QByteArray text;
    // Turns CR and LF into spaces, so a note cannot start a line that parseHosts would read as a
    // host.
    auto comment = [&text](const QString& note) {
        // One comment line, whatever the note holds.
        QString flat = note;
        flat.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
        text += "# " + flat.toUtf8() + '\n';
    };
    // Each header line becomes its own comment line, so parseHosts skips all of them.
    for (const QString& line : header.split(QLatin1Char('\n')))
        comment(line);
    for (qsizetype i = 0; i < hosts.size(); ++i) {
        const HostSpec& h = hosts[i];
        // notes is matched to hosts by index; value() gives an empty note past its end, so notes
        // may be shorter than hosts.
        if (!notes.value(i).isEmpty())
            comment(notes.value(i));
        // Writes "HOST[:PORT] [LOADPORT]", the same form that parseHosts reads back.
        text += h.address.toUtf8();
        if (!h.loadPort.isEmpty())
            text += ' ' + h.loadPort.toUtf8();
        text += '\n';
    }
    // The whole text goes to SafeFile::replace, whose result and error are passed on as they are.
    return SafeFile::replace(path, text, error);
}

QStringList CliOptions::suggestions(const QString& typed, const QStringList& known)
{
    // Optimal string alignment distance: a swap of two neighbours ("verisonup") is one edit.
    auto distance = [](const QString& a, const QString& b) {
        const qsizetype n = a.size();
        const qsizetype m = b.size();
        // d[i][j] holds the edits between the first i characters of a and the first j of b, each
        // insert, delete or substitution costing 1; a is at most 64 characters, since typed is cut
        // before use.
        QList<QList<int>> d(n + 1, QList<int>(m + 1, 0));
        for (qsizetype i = 0; i <= n; ++i)
            d[i][0] = int(i);
        for (qsizetype j = 0; j <= m; ++j)
            d[0][j] = int(j);
        for (qsizetype i = 1; i <= n; ++i) {
            for (qsizetype j = 1; j <= m; ++j) {
                const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
                // The transposition case: "verisonup" against "versionup" scores 1 here instead of
                // 2 substitutions.
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
        return d[n][m];
    };
    // Whatever an operator typed, the work stays small.
    const QString t = typed.left(64).toLower();
    if (t.isEmpty())
        return {};
    // Up to four characters allow one edit, longer input two; "ifo" finds info at distance 1.
    const int allowed = t.size() <= 4 ? 1 : 2;
    // best starts above allowed, so the first name within reach is taken; a closer name clears the
    // earlier ones, and an equal one joins them.
    int best = allowed + 1;
    QStringList found;
    for (const QString& k : known) {
        // A start of a longer name ("--dry" for --dry-run) is as good as one edit.
        const int d = t.size() >= 3 && k.startsWith(t) && k != t ? 1 : distance(t, k);
        if (d > allowed || d > best)
            continue;
        if (d < best) {
            best = d;
            found.clear();
        }
        found.append(k);
    }
    // At most three names, in the order of known.
    return found.mid(0, 3);
}

namespace {

// "-", or a path that is this process's standard input (/dev/stdin, /dev/fd/0).
bool sameAsStandardInput(const QString& path)
{
    // "-" counts by name alone, without a stat.
    if (path == QLatin1String("-"))
        return true;
    struct stat named
    {
    };
    struct stat in
    {
    };
    // The same device and inode mean the same object, so /dev/stdin and /dev/fd/0 match when they
    // resolve to what fd 0 is; a failed stat on either side gives false.
    return ::stat(QFile::encodeName(path).constData(), &named) == 0 && ::fstat(STDIN_FILENO, &in) == 0 &&
           named.st_dev == in.st_dev && named.st_ino == in.st_ino;
}

// Reads a pipe or FIFO as it comes, up to `limit` bytes and one more (so the caller can tell a list that
// is too large), and gives up when nothing comes for kHostsQuietMs.
bool readStream(int fd, qint64 limit, QByteArray* content, QString* reason)
{
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Each wait restarts the quiet time, so a slow writer that keeps sending is not cut off;
        // only a full kHostsQuietMs without data ends the read.
        const int ready = ::poll(&p, 1, CliOptions::kHostsQuietMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            *reason = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        if (ready == 0) {
            *reason = QStringLiteral("nothing came for %1 s and the writer did not close it")
                          .arg(CliOptions::kHostsQuietMs / 1000);
            return false;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // EAGAIN can come from a descriptor opened with O_NONBLOCK when poll reported it ready but
        // no data is there; the loop polls again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            *reason = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        // End of file: the writer closed, and content holds the whole list.
        if (n == 0)
            return true;
        content->append(buffer, n);
        // Stops as soon as the limit is passed and reports success; readHostsFile's size check
        // then reports the list as too large.
        if (content->size() > limit)
            return true;
    }
}

} // namespace

// The public form of sameAsStandardInput, used by takeTargets to set hostsFromStdin.
bool isStandardInput(const QString& path)
{
    return sameAsStandardInput(path);
}

bool CliOptions::readHostsFile(const QString& path, QList<HostSpec>* hosts, QString* error)
{
    QByteArray content;
    // Three sources: "-" reads fd 0 directly, a path that is a FIFO is opened and streamed, and
    // anything else goes through readRegularHostsFile.
    if (path == QLatin1String("-")) {
        // Standard input as it is: a pipe, a redirected file or /dev/null; never a terminal, where
        // nothing would say that a list is awaited.
        if (::isatty(STDIN_FILENO)) {
            *error =
                QStringLiteral("--hosts -: standard input is a terminal; pipe the list in or name a file");
            return false;
        }
        QString reason;
        if (!readStream(STDIN_FILENO, kMaxHostsFileBytes, &content, &reason)) {
            *error = "--hosts -: standard input: " + reason;
            return false;
        }
    } else if (struct stat st{};
               ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        // A pipe (/dev/stdin, <(...)) or a named FIFO: read as it comes. Opened without waiting for a
        // writer; the quiet-time bound covers a FIFO that none ever opens.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            *error = "--hosts: " + path + ": " + QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        QString reason;
        // The descriptor is closed before the result is examined, on success and failure alike.
        const bool read = readStream(fd, kMaxHostsFileBytes, &content, &reason);
        ::close(fd);
        if (!read) {
            *error = "--hosts: " + path + ": " + reason;
            return false;
        }
    } else if (!readRegularHostsFile(path, &content, error)) {
        return false;
    }
    // Applies to every source: the streams stop just past the limit, and a regular file's size is
    // checked only here.
    if (content.size() > kMaxHostsFileBytes) {
        *error = QStringLiteral("--hosts: %1 is larger than %2 MiB")
                     .arg(path == QLatin1String("-") ? QStringLiteral("standard input") : path)
                     .arg(kMaxHostsFileBytes / (1024 * 1024));
        return false;
    }
    // Messages name "standard input" for "-" and the path otherwise.
    return parseHosts(content, path == QLatin1String("-") ? QStringLiteral("standard input") : path, hosts,
                      error);
}

bool CliOptions::readRegularHostsFile(const QString& path, QByteArray* content, QString* error)
{
    // Stat first: a folder or a device named here must not be opened, and must not read as "no such
    // file".
    if (const std::optional<QString> kind = SafeFile::notRegular(path)) {
        *error = "--hosts: " + path + ' ' + *kind;
        return false;
    }
    QString reason;
    // Missing and Failed become distinct messages; Loaded leaves the bytes in *content.
    switch (IniFile::load(path, content, &reason)) {
    case IniFile::LoadResult::Loaded:
        break;
    case IniFile::LoadResult::Missing:
        *error = "--hosts: no such file: " + path;
        return false;
    case IniFile::LoadResult::Failed:
        *error = "--hosts: " + path + ": " + reason;
        return false;
    }
    return true;
}

bool CliOptions::parseHosts(const QByteArray& content, const QString& path, QList<HostSpec>* hosts,
                            QString* error)
{
    int lineNo = 0;
    // Line numbers count every line, blank and comment lines included, so they match an editor's;
    // the last line needs no newline.
    for (const QByteArray& raw : content.split('\n')) {
        ++lineNo;
        // trimmed also removes a CR, so files with CRLF line ends parse the same way.
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        auto where = [&] { return QStringLiteral("--hosts: %1 line %2: ").arg(path).arg(lineNo); };
        if (fields.size() > 2) {
            *error = where() + "expected \"HOST[:PORT] [LOADPORT]\"";
            return false;
        }
        HostSpec h;
        // The address is taken as written, port included; nothing here checks its form.
        h.address = QString::fromUtf8(fields[0]);
        h.origin = QStringLiteral("%1 line %2").arg(path).arg(lineNo);
        if (fields.size() == 2) {
            h.loadPort = QString::fromLatin1(fields[1]);
            if (!isPortNumber(h.loadPort)) {
                *error = where() + "load port: 1..65535";
                return false;
            }
        }
        // Checked before appending, so one list yields at most kMaxHosts entries.
        if (hosts->size() >= kMaxHosts) {
            *error = QStringLiteral("--hosts: more than %1 devices").arg(kMaxHosts);
            return false;
        }
        hosts->append(h);
    }
    return true;
}
