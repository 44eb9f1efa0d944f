/*
 * Builds each command's help text from a static table holding, per command, its usage tail,
 * description, argument texts and examples. commandHelp finds a command by name and lays out its
 * usage, description and an aligned argument list. It then hands the options that optionApplies
 * keeps for that command to a fresh QCommandLineParser, so Qt formats the Options section as in
 * the general help, and ends with the indented examples. commandNames reads the same table, so
 * allHelp walks every command in table order and each lookup succeeds.
 */
#include "cli/CliHelp.h"

#include <QCommandLineParser>

namespace {

// One row of a command's Arguments list: the placeholder as written in the usage line, and its
// text, which may span several lines split at newlines.
struct Argument
{
    const char* name;
    const char* text;
};

// A command's help as static C strings; name is compared exactly with the typed command, so it
// must be spelled as the command line accepts it.
struct CommandText
{
    const char* name;
    const char* usage; // what follows "[options]"
    const char* description;
    QList<Argument> arguments;
    // Newline-separated example command lines; each is indented by two spaces when printed.
    const char* examples;
};

// Shared text for every HOST argument; its embedded newlines become continuation lines aligned
// under the first line in commandHelp.
const char* const kHostText = "A dotted IPv4 address or a host name, optionally followed by \":PORT\" for\n"
                              "the utility port (1-32767, default 9000), as in the window's address field.\n"
                              "Several may be given; --hosts FILE adds more, one per line.";

// Built once, on the first call, as a function-local static and returned by reference; its order
// is the order that commandNames reports and allHelp prints.
const QList<CommandText>& commands()
{
    static const QList<CommandText> table = {
        {"info",
         "HOST...",
         "Log in and print the device's area table: the version texts of program areas 1 and 2 and of\n"
         "the SSH, SSL and HTML areas, which program area is designated and which is running, and\n"
         "whether the device passes the target check (the settings' CHECK word in program area 1's\n"
         "text). Changes nothing on the device.",
         {{"HOST", kHostText}},
         "qb47ldx-cli info 192.168.10.1\n"
         "qb47ldx-cli info --brief --hosts fleet.txt\n"
         "qb47ldx-cli info --json --hosts fleet.txt > tables.jsonl"},
        {"versionup",
         "HOST...",
         "The window's automatic version-up. The file is chosen by the running program area (FILE3 of\n"
         "the settings while program area 1 runs, FILE2 while program area 2 runs) and loaded into the\n"
         "area its name names; program area 1 is designated to run and the CPU is reset. A device that\n"
         "fails the target check is refused. --dry-run logs in, prints the plan (file, target area,\n"
         "versions old -> new) and changes nothing.",
         {{"HOST", kHostText}},
         "qb47ldx-cli versionup --dry-run 192.168.10.1\n"
         "qb47ldx-cli versionup 192.168.10.1\n"
         "qb47ldx-cli versionup --expect-sha256 FILE2=HEX --expect-sha256 FILE3=HEX 192.168.10.1\n"
         "qb47ldx-cli versionup --quiet --hosts - < fleet.txt\n"
         "qb47ldx-cli versionup --hosts fleet.txt --parallel 32 --json > result.jsonl"},
        {"load",
         "HOST... FILE",
         "Load FILE into the area that the last character of its name names, then reset the CPU.\n"
         "A device that fails the target check is refused.",
         {{"HOST", kHostText},
          {"FILE", "The image, sent unchanged. The last character of its name names the area:\n"
                   "1 or 2 (program area), S (SSH), L (SSL) or H (HTML)."}},
         "qb47ldx-cli load 192.168.10.1 FILE3.A02\n"
         "qb47ldx-cli load 192.168.10.1:9001 web.0H\n"
         "qb47ldx-cli load --hosts fleet.txt FILE2.A01"},
        {"activate",
         "HOST... 1|2",
         "Designate program area 1 or 2 to run from the next CPU reset. A device that fails the target\n"
         "check is refused.",
         {{"HOST", kHostText}, {"1|2", "The program area to designate."}},
         "qb47ldx-cli activate 192.168.10.1 2\n"
         "qb47ldx-cli activate --hosts fleet.txt 1"},
        {"reset",
         "HOST...",
         "Reset the device's CPU; it then runs the designated program area. Nothing is awaited after\n"
         "the reset: the tool waits up to 5 s for the device to close the connection. A device that\n"
         "fails the target check is refused.",
         {{"HOST", kHostText}},
         "qb47ldx-cli reset 192.168.10.1\n"
         "qb47ldx-cli reset --hosts fleet.txt --json"},
        {"history",
         "[HOST]",
         "Show the history: one entry per device for every versionup, load, activate and reset run\n"
         "(time, device, command, result and phase, the image's path, size and SHA-256, the area\n"
         "written, the areas before and after). --json prints the entries as stored, one JSON object\n"
         "a line. The file is --history FILE, else history.jsonl in the user's data folder for\n"
         "qb47ldx-cli (~/.local/share/qb47ldx-cli/). Only the last 32 MiB of a larger file are read;\n"
         "damaged lines are counted and skipped.",
         {{"HOST", "Show only this device: as it was given (\"HOST:PORT\"), or its host part."}},
         "qb47ldx-cli history\n"
         "qb47ldx-cli history 192.168.10.1\n"
         "qb47ldx-cli history --json --history /srv/qb47/history.jsonl > written.jsonl"},
        {"help",
         "[COMMAND]",
         "Show a command's help: its arguments, the options that apply to it and examples. Without a\n"
         "command, the general help; --help-all shows the general help and every command's.",
         {{"COMMAND", "info, versionup, load, activate, reset, history or help."}},
         "qb47ldx-cli help versionup\n"
         "qb47ldx-cli help"},
    };
    return table;
}

// Options that belong to some commands only; every other option applies to all of them.
bool optionApplies(const QString& option, const QString& command)
{
    // help and help-all are kept for every command, including help and history, so each command's
    // help lists them.
    if (option == QLatin1String("help") || option == QLatin1String("help-all"))
        return true;
    // help prints text: no option changes it.
    if (command == QLatin1String("help"))
        return false;
    // history reads a file: it talks to no device.
    if (command == QLatin1String("history"))
        return option == QLatin1String("history") || option == QLatin1String("json");
    // From here the command talks to a device; each option tested below applies only to the
    // commands named, and any option not tested falls through to true.
    if (option == QLatin1String("brief"))
        return command == QLatin1String("info");
    if (option == QLatin1String("expect-sha256"))
        return command == QLatin1String("versionup") || command == QLatin1String("load");
    // history and no-history are offered for every device command except info, which writes no
    // history.
    if (option == QLatin1String("history") || option == QLatin1String("no-history"))
        return command != QLatin1String("info");
    if (option == QLatin1String("skip-current"))
        return command == QLatin1String("versionup") || command == QLatin1String("load");
    if (option == QLatin1String("dry-run") || option == QLatin1String("run-written"))
        return command == QLatin1String("versionup");
    if (option == QLatin1String("erase-timeout") || option == QLatin1String("verify") ||
        option == QLatin1String("verify-timeout"))
        return command == QLatin1String("versionup") || command == QLatin1String("load");
    if (option == QLatin1String("force"))
        return command == QLatin1String("load");
    return true;
}

// Prefixes every line of text with width spaces and ends each with a newline, so the result always
// ends in one; an empty text yields a single padded empty line.
QString indented(const QString& text, int width)
{
    const QString pad(width, QLatin1Char(' '));
    QString out;
    for (const QString& l : text.split(QLatin1Char('\n')))
        out += pad + l + QLatin1Char('\n');
    return out;
}

} // namespace

// Names in table order, the same order the general help's command summary uses.
QStringList CliHelp::commandNames()
{
    QStringList names;
    for (const CommandText& c : commands())
        names.append(QLatin1String(c.name));
    return names;
}

// Walks the table for an exact, case-sensitive match; the matching row builds the text, and any
// other name falls through to nullopt.
std::optional<QString> CliHelp::commandHelp(const QString& command, const QList<QCommandLineOption>& options)
{
    for (const CommandText& c : commands()) {
        if (command != QLatin1String(c.name))
            continue;
        QString text =
            QStringLiteral("Usage: qb47ldx-cli %1 [options] %2\n").arg(command, QLatin1String(c.usage));
        text += QLatin1Char('\n') + QString::fromUtf8(c.description) + QLatin1String("\n\nArguments:\n");
        // width is the longest argument name, so every text column starts at the same place; for
        // load, HOST and FILE are both 4 wide.
        int width = 0;
        for (const Argument& a : c.arguments)
            width = std::max(width, int(qstrlen(a.name)));
        for (const Argument& a : c.arguments) {
            const QStringList lines = QString::fromUtf8(a.text).split(QLatin1Char('\n'));
            // A negative field width left-aligns the name padded to width: "1|2" beside "HOST"
            // becomes "1|2 " before the two-space gap.
            text += QStringLiteral("  %1  %2\n").arg(QLatin1String(a.name), -width).arg(lines.first());
            // Continuation lines get width + 4 spaces (the two leading and two separating spaces),
            // so they start under the first line's text; for HOST that is 8 spaces.
            for (qsizetype i = 1; i < lines.size(); ++i)
                text += QString(width + 4, QLatin1Char(' ')) + lines[i] + QLatin1Char('\n');
        }

        // Qt lays out the options as in the general help.
        QCommandLineParser p;
        // Each option is matched by its last name, the long one, because the short "h" is listed
        // first for help.
        for (const QCommandLineOption& o : options) {
            if (optionApplies(o.names().constLast(), command))
                p.addOption(o);
        }
        const QString qtHelp = p.helpText();
        // Qt's text starts with its own usage line; cutting at "Options:\n" drops it so only the
        // option list follows, and without that heading the whole text is kept.
        const qsizetype at = qtHelp.indexOf(QLatin1String("Options:\n"));
        text += QLatin1Char('\n') + (at >= 0 ? qtHelp.mid(at) : qtHelp);
        // Makes sure a line break separates the options from the Examples heading, whatever Qt's
        // text ends with.
        if (!text.endsWith(QLatin1Char('\n')))
            text += QLatin1Char('\n');
        text += QLatin1String("\nExamples:\n") + indented(QString::fromUtf8(c.examples), 2);
        return text;
    }
    return std::nullopt;
}

// A newline is put before each command's help, so the commands follow the general help one after
// another.
QString CliHelp::allHelp(const QString& generalHelp, const QList<QCommandLineOption>& options)
{
    QString text = generalHelp;
    // commandNames and commandHelp read the same table, so the optional dereferenced here always
    // holds a text.
    for (const QString& name : commandNames())
        text += QLatin1String("\n") + *commandHelp(name, options);
    return text;
}
