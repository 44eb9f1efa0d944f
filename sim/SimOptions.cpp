/*
 * Turns the simulator's command line into a SimOptions. One table of rows drives everything:
 * declare() registers each row with a QCommandLineParser, and fromArguments() then runs each row's
 * apply function, pairing the parsed option with its row by index. The apply functions run in
 * table order, so a row may read fields that earlier rows have already set; --devices checks the
 * port bases and --split-at checks --segment this way. Rows that read another option straight from
 * the parser (--no-user-id, --record-fault-on) do not depend on that order. The older fault
 * options are turned into --fault entries through an alias table.
 */
#include "SimOptions.h"

#include "eventloop/EventLoopChoice.h"

#include "app/Cp932.h"
#include "protocol/Codecs.h"

#include <QCommandLineParser>
#include <QFile>
#include <QTextStream>
#include <cctype>
#include <vector>

namespace {

bool parseInt(const QString& text, int min, int max, int* out)
{
    // On any refusal *out is left untouched, so a field keeps its earlier value and the caller can
    // fall back to the row's usual error.
    bool ok = false;
    // Base 0 follows the C convention, so a leading 0 means octal: "010" reads as 8, not 10.
    const int v = text.toInt(&ok, 0); // base 0: "0x80" and "128" alike
    if (!ok || v < min || v > max)
        return false;
    *out = v;
    return true;
}

bool parseNonce(const QString& text, std::array<std::uint8_t, 4>* out)
{
    const QByteArray hex = text.toLatin1();
    // Exactly eight characters, all hex digits. They are checked one by one because
    // QByteArray::fromHex skips invalid characters instead of failing.
    if (hex.size() != 8)
        return false;
    for (char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    // Bytes keep their textual order: "0A1B2C3D" gives 0x0A, 0x1B, 0x2C, 0x3D.
    const QByteArray raw = QByteArray::fromHex(hex);
    for (int i = 0; i < 4; ++i)
        (*out)[std::size_t(i)] = static_cast<std::uint8_t>(raw[i]);
    return true;
}

int areaOfName(const QString& name)
{
    // The position in this list plus one is the area number, matched case-insensitively: "s" gives
    // 3 and "H" gives 5.
    static const QStringList names{"1", "2", "S", "L", "H"};
    const int i = names.indexOf(name.toUpper());
    if (i >= 0)
        return i + 1;
    // A name not in the list may still be a number from 1 to 5: "4" gives 4, while "6" or "X"
    // gives 0, which callers treat as no area.
    int n = 0;
    return parseInt(name, 1, 5, &n) ? n : 0;
}

// One option as the command line gave it, with the others at hand for the few that depend on them.
struct Given
{
    const QCommandLineParser& parser;
    const QCommandLineOption& option;
    bool isSet() const { return parser.isSet(option); }
    QString value() const { return parser.value(option); }
    QStringList values() const { return parser.values(option); }
    // Each row declares a single name, so this is the row's own name, such as "user" or "ng-at".
    // Shared apply functions tell their rows apart by it.
    QString name() const { return option.names().first(); }
};

// Applies one option to o. False when its value is refused: with *error set for a message of its own,
// or left empty for the row's usual one ("--NAME: " + error).
using Apply = bool (*)(const Given& g, SimOptions& o, QString* error);

struct OptionRow
{
    const char* name;
    const char* valueName; // nullptr: a switch
    const char* help;
    const char* defaultValue;
    Apply apply;
    // The text that follows "--NAME: " when apply refuses a value without writing a message of its
    // own.
    const char* error;
};

template <int SimOptions::*Field, int Min, int Max> bool intValue(const Given& g, SimOptions& o, QString*)
{
    // Writes straight into the field. A row with a default reaches here even when the option is
    // not given, because value() then returns the default.
    return parseInt(g.value(), Min, Max, &(o.*Field));
}

// Options without a default leave their field as it is when not given.
template <int SimOptions::*Field, int Min, int Max>
bool optionalInt(const Given& g, SimOptions& o, QString* error)
{
    // Without a default, value() of an unset option is empty and would be refused, so an unset
    // option is simply accepted.
    return !g.isSet() || intValue<Field, Min, Max>(g, o, error);
}

template <QString SimOptions::*Field> bool textValue(const Given& g, SimOptions& o, QString*)
{
    o.*Field = g.value();
    return true;
}

// A switch: the field is On when the option is given.
template <bool SimOptions::*Field, bool On> bool switchValue(const Given& g, SimOptions& o, QString*)
{
    // The field is always written, so the switch alone decides it. --no-frame-log, for example,
    // leaves frameLog true when absent and false when given.
    o.*Field = g.isSet() ? On : !On;
    return true;
}

// --- The device: address, ports, storage ---------------------------------------------------------

// Chosen from argv before the application exists (EventLoopChoice); checked here for its value.
bool applyEventLoop(const Given& g, SimOptions&, QString*)
{
    // Only checks that the value is valid; nothing is stored in the options.
    return EventLoopChoice::fromText(g.value()).has_value();
}

bool applyAddress(const Given& g, SimOptions& o, QString* error)
{
    o.address = QHostAddress(g.value());
    if (o.address.protocol() == QAbstractSocket::IPv4Protocol && o.address.isLoopback())
        return true;
    *error = "--address must be an IPv4 loopback address (127.0.0.0/8)";
    return false;
}

template <quint16 SimOptions::*Field> bool applyPort(const Given& g, SimOptions& o, QString*)
{
    int v = 0;
    if (!parseInt(g.value(), 0, 65535, &v))
        return false;
    o.*Field = quint16(v);
    return true;
}

// The ports are known by now; device i uses base + i on each.
bool applyDevices(const Given& g, SimOptions& o, QString* error)
{
    // Both port rows come earlier in the table, so their bases are already set here. A base of 0
    // skips the range checks because the system chooses those ports.
    if (!parseInt(g.value(), 1, 1024, &o.devices))
        return false;
    // Example: a utility base of 65500 with 40 devices reaches 65539 and is refused. The
    // arithmetic is done in int, so the sum cannot wrap.
    if (o.utilityPort != 0 && o.utilityPort + o.devices - 1 > 65535)
        *error = "--utility-port: range runs past 65535";
    else if (o.loadPort != 0 && o.loadPort + o.devices - 1 > 65535)
        *error = "--load-port: range runs past 65535";
    else if (o.utilityPort != 0 && o.loadPort != 0 && o.utilityPort < o.loadPort + o.devices &&
             o.loadPort < o.utilityPort + o.devices)
        *error = "the utility and load port ranges overlap; choose bases further apart or 0";
    // This depends on fromArguments clearing *error before each apply.
    return error->isEmpty();
}

// --- The login: what the device accepts and asks for ----------------------------------------------

constexpr int kMaxLogins = 64;

// The loader sends CP932 bytes; the device compares the same bytes.
bool applyCredential(const Given& g, SimOptions& o, QString* error)
{
    bool ok = true;
    // A single function serves --user and --password. The bytes are stored even when encoding
    // fails, but the option is then refused.
    const QByteArray bytes = Cp932::encode(g.value(), &ok);
    (g.name() == "user" ? o.user : o.password) = bytes;
    if (!ok)
        *error = "--user/--password: text has no code page 932 form";
    return ok;
}

bool applyKeyFile(const Given& g, SimOptions& o, QString* error)
{
    if (!g.isSet())
        return true;
    QFile f(g.value());
    if (!f.open(QIODevice::ReadOnly)) {
        *error = "--key-file: cannot open " + f.fileName();
        return false;
    }
    // At most 16 bytes are read; anything past them is ignored. When the option is not given,
    // keyFile keeps its previous value.
    const QByteArray head = f.read(16);
    std::array<std::uint8_t, 16> key{}; // a short file leaves zero bytes, as the loader's first login
    for (int i = 0; i < head.size(); ++i)
        key[std::size_t(i)] = static_cast<std::uint8_t>(head[i]);
    o.keyFile = key;
    return true;
}

bool applyKeyMode(const Given& g, SimOptions& o, QString* error)
{
    // With its default of "0" this runs on every command line, so challengeOptions always starts
    // from this list. An empty item such as in "1,,2" fails parseInt and gets the row's usual
    // error.
    const QStringList modes = g.value().split(',');
    if (modes.size() > kMaxLogins) {
        *error = "--key-mode: at most 64 logins";
        return false;
    }
    // --no-user-id is read from the parser directly, so its later row in the table does not
    // matter. Example: "1,3" gives the options bytes 0x81 and 0x83, or 0x01 and 0x03 with
    // --no-user-id.
    const std::uint8_t userId = g.parser.isSet("no-user-id") ? 0x00 : 0x80;
    o.challengeOptions.clear();
    for (const QString& m : modes) {
        int v = 0;
        if (!parseInt(m, 0, 3, &v))
            return false;
        o.challengeOptions.push_back(static_cast<std::uint8_t>(userId | v));
    }
    return true;
}

bool applyOptionsByte(const Given& g, SimOptions& o, QString* error)
{
    // --options comes after --key-mode, so when given it replaces the whole list that --key-mode
    // built.
    if (g.isSet()) {
        const QStringList bytes = g.value().split(',');
        if (bytes.size() > kMaxLogins) {
            *error = "--options: at most 64 logins";
            return false;
        }
        o.challengeOptions.clear();
        for (const QString& b : bytes) {
            int v = 0;
            if (!parseInt(b, 0, 255, &v))
                return false;
            o.challengeOptions.push_back(static_cast<std::uint8_t>(v));
        }
    }
    // The user-ID field holds 8 bytes; a longer name could never log in with the flag.
    for (std::uint8_t b : o.challengeOptions) {
        // The check covers whichever list is in force. With the default key mode and no
        // --no-user-id, a 13-byte --user is therefore refused unless --options clears bit 0x80 in
        // every byte.
        if ((b & 0x80) != 0 && o.user.size() > Login::kUserIdFieldSize) {
            *error = "--user: at most 8 bytes when the challenge asks for the user ID";
            return false;
        }
    }
    return true;
}

template <std::optional<std::array<std::uint8_t, 4>> SimOptions::*Field>
bool applyNonce(const Given& g, SimOptions& o, QString*)
{
    // Without the option the field keeps its previous value. isxdigit accepts lowercase digits as
    // well.
    if (!g.isSet())
        return true;
    std::array<std::uint8_t, 4> n{};
    if (!parseNonce(g.value(), &n))
        return false;
    o.*Field = n;
    return true;
}

// --- Faults ----------------------------------------------------------------------------------------

// The older fault options, each the --fault entries it stands for. VALUE "K" is a frame number (0, the
// start command, has a row of its own), "N" a size, "" a switch. The record faults hit the records that
// --record-fault-on names.
struct FaultAlias
{
    const char* option;
    const char* value;
    const char* faults; // separated by spaces
};
constexpr FaultAlias kFaultAliases[] = {
    {"refuse", "password", "result=password-wrong"},
    {"refuse", "key", "result=key-wrong"},
    {"refuse", "noaccess", "result=no-access"},
    {"broken-utility-challenge", "complement", "challenge=complement"},
    {"broken-utility-challenge", "short", "challenge=short"},
    {"broken-utility-challenge", "long", "challenge=extra"},
    {"broken-load-challenge", "complement", "load-challenge=complement"},
    {"broken-load-challenge", "short", "load-challenge=short"},
    {"ng-at", "0", "on-start=ng"},
    {"ng-at", "K", "on-frame:K=ng"},
    {"close-at", "0", "on-start=close"},
    {"close-at", "K", "on-frame:K=close"},
    {"silent-at", "0", "on-start=silent"},
    {"silent-at", "K", "on-frame:K=silent"},
    {"garbage-record", "", "record=garbage end=garbage area=garbage"},
    {"pad-record", "N", "record=pad:N end=pad:N area=pad:N"},
};

// --record-fault-on: the points of the records it names; empty for a word it does not know.
QStringList recordPoints(const QString& which)
{
    if (which == "info")
        return {"record"};
    if (which == "load")
        return {"end"};
    if (which == "area")
        return {"area"};
    if (which == "all")
        return {"record", "end", "area"};
    return {};
}

// The --fault entries an old fault option's value stands for; nullopt when the value is refused.
std::optional<QStringList> aliasFaults(const QString& option, const QString& value,
                                       const QString& recordFaultOn)
{
    static const QStringList kRecords{"record", "end", "area"};
    // An option's rows are tried in table order. For the frame options the "0" row comes first: 0
    // matches it, and any other number skips it and matches the "K" row.
    for (const FaultAlias& a : kFaultAliases) {
        const QString pattern = a.value;
        int number = 0;
        if (option != a.option)
            continue;
        // The number is parsed before the match is known, so a value that is not a frame number
        // ends the search with nullopt instead of moving on.
        if (pattern == "K" || pattern == "0") {
            if (!parseInt(value, 0, FaultTable::kMaxFrame, &number))
                return std::nullopt;
            if ((pattern == "0") != (number == 0))
                continue;
        } else if (pattern == "N") {
            // A size from 1 to 65536 for --pad-record.
            if (!parseInt(value, 1, 65536, &number))
                return std::nullopt;
        } else if (!pattern.isEmpty() && pattern != value) {
            continue;
        }
        QStringList out;
        for (QString f : QString(a.faults).split(' ')) {
            // The number replaces its placeholder: --ng-at 5 becomes "on-frame:5=ng", and
            // --pad-record 200 gives "record=pad:200" and so on.
            f.replace(":K", ':' + QString::number(number)).replace(":N", ':' + QString::number(number));
            // Record-point entries are kept only for the records --record-fault-on names. Example:
            // --pad-record 200 with --record-fault-on load leaves only "end=pad:200". Other
            // points, such as on-frame:5, are always kept.
            if (!kRecords.contains(f.section('=', 0, 0)) ||
                recordPoints(recordFaultOn).contains(f.section('=', 0, 0)))
                out << f;
        }
        return out;
    }
    return std::nullopt;
}

bool applyFaultAlias(const Given& g, SimOptions& o, QString* error)
{
    if (!g.isSet())
        return true;
    // The --record-fault-on value is read from the parser, because its own row comes later. A word
    // it does not know drops every record entry here, and that row then refuses the word anyway.
    const std::optional<QStringList> faults =
        aliasFaults(g.name(), g.value(), g.parser.value("record-fault-on"));
    if (!faults)
        return false;
    for (const QString& f : *faults) {
        // These go through the same FaultTable::add as --fault, so add writes its own messages.
        if (!o.faults.add(f, error))
            return false;
    }
    return true;
}

bool applyRecordFaultOn(const Given& g, SimOptions&, QString*)
{
    // Only checks the word; aliasFaults reads the value itself.
    return !recordPoints(g.value()).isEmpty();
}

bool applyFault(const Given& g, SimOptions& o, QString* error)
{
    // Entries are added in the order given. This row comes after the alias rows, so its entries
    // join theirs in the same table.
    for (const QString& f : g.values()) {
        if (!o.faults.add(f, error))
            return false;
    }
    return true;
}

// --- The device's state at start -------------------------------------------------------------------

bool applySetText(const Given& g, SimOptions& o, QString* error)
{
    for (const QString& t : g.values()) {
        // eq > 0 needs a name before '='. A missing '=' (index -1) or a leading '=' gives area 0
        // and the row's usual error.
        const qsizetype eq = t.indexOf('=');
        const int area = eq > 0 ? areaOfName(t.left(eq)) : 0;
        if (area == 0)
            return false;
        const QString rest = t.mid(eq + 1);
        // Only the first '|' splits the two texts, so any later '|' belongs to text B. Example:
        // "S=abc|def" gives area 3 with "abc" and "def", and "1=only" gives area 1 with an empty
        // text B.
        const qsizetype bar = rest.indexOf('|');
        bool ok = true;
        SimOptions::TextOverride ov;
        ov.area = area;
        // The texts are cut to 16 bytes of their code page 932 form, not to 16 characters.
        ov.textA = Cp932::encode(bar < 0 ? rest : rest.left(bar), &ok).left(16);
        ov.textB = bar < 0 ? QByteArray() : Cp932::encode(rest.mid(bar + 1), &ok).left(16);
        if (!ok) {
            *error = "--set-text: text has no code page 932 form";
            return false;
        }
        o.texts.append(ov);
    }
    return true;
}

// --- What the device does after a CPU reset or an area change ---------------------------------------

bool applyBootRuns(const Given& g, SimOptions& o, QString*)
{
    const QString v = g.value();
    if (v == "designated") {
        o.bootRuns = SimOptions::BootRuns::Designated;
    } else if (v == "previous") {
        o.bootRuns = SimOptions::BootRuns::Previous;
    } else if (v == "0" || v == "1" || v == "2") {
        o.bootRuns = SimOptions::BootRuns::Fixed;
        // Only the three exact strings reach here, so toInt cannot fail.
        o.bootRunsArea = v.toInt();
    } else {
        return false;
    }
    return true;
}

// Each of these replaces what the device does at the CPU reset, so only one of them may say it.
bool resetClaimedTwice(const Given& g, const SimOptions& o, QString* error)
{
    // A reset fault is already in the table, because --fault comes earlier in the table than both
    // reset rows.
    if (o.faults.any(FaultPoint::Reset))
        *error = QString("--%1: not with --fault reset=...").arg(g.name());
    else if (o.ignoreReset && o.resetTrickleMs > 0)
        *error = "--ignore-reset and --reset-trickle exclude each other";
    // True means refused, the reverse of the apply functions' convention.
    return !error->isEmpty();
}

bool applyIgnoreReset(const Given& g, SimOptions& o, QString* error)
{
    // The field is written whether or not the option is given. Because --reset-trickle comes
    // later, the check that pairs the two takes effect when the trickle row runs.
    o.ignoreReset = g.isSet();
    return !o.ignoreReset || !resetClaimedTwice(g, o, error);
}

bool applyResetTrickle(const Given& g, SimOptions& o, QString* error)
{
    if (!g.isSet())
        return true;
    // The value is stored before the conflict check, so even a refused value leaves resetTrickleMs
    // set; the whole parse fails regardless.
    if (!parseInt(g.value(), 1, 600000, &o.resetTrickleMs))
        return false;
    return !resetClaimedTwice(g, o, error);
}

// --- How the device's messages travel --------------------------------------------------------------

// After --segment: the two cut messages in different ways, so only one of them may say how.
bool applySplitAt(const Given& g, SimOptions& o, QString* error)
{
    if (!g.isSet())
        return true;
    // --segment comes earlier in the table, so a non-zero segment means both were given.
    if (!parseInt(g.value(), 1, 65536, &o.splitAt))
        return false;
    if (o.segment > 0)
        *error = "--split-at and --segment exclude each other";
    return error->isEmpty();
}

// Microseconds as it always was; "ms" or "us" after the number says the unit outright.
bool applySegmentGap(const Given& g, SimOptions& o, QString*)
{
    constexpr int kMaxUs = 5000000;
    // A unit suffix is removed before the number is parsed: "400ms" gives scale 1000 and n 400, so
    // 400000 µs. A bare "1000" or "1000us" stays at 1000 µs.
    QString v = g.value().trimmed();
    int scale = 1;
    if (v.endsWith("ms")) {
        scale = 1000;
        v.chop(2);
    } else if (v.endsWith("us")) {
        v.chop(2);
    }
    bool ok = false;
    const int n = v.toInt(&ok, 10);
    // The leading-digit test refuses signs that toInt would accept, such as "-5" or "+5".
    // Comparing n against kMaxUs / scale before multiplying prevents overflow: "5001ms" exceeds
    // 5000 and is refused, while "5000ms" passes.
    if (!ok || v.isEmpty() || !v.at(0).isDigit() || n > kMaxUs / scale)
        return false;
    o.segmentGapUs = n * scale;
    return true;
}

// Every option in the order --help lists them, which is also the order they are checked in.
const OptionRow kOptions[] = {
    {"address", "ADDR", "Loopback address to bind (127.0.0.0/8 only).", "127.0.0.1", applyAddress, ""},
    {"utility-port", "P", "Utility port; device i uses P+i. 0: system chooses.", "9000",
     applyPort<&SimOptions::utilityPort>, "0..65535"},
    {"load-port", "P", "Load port; device i uses P+i. 0: system chooses.", "9100",
     applyPort<&SimOptions::loadPort>, "0..65535"},
    {"devices", "N", "Number of devices served by this process.", "1", applyDevices, "1..1024"},
    {"state", "DIR", "State directory (images, texts, areas); kept across runs.", nullptr,
     textValue<&SimOptions::stateDir>, ""},
    {"log", "FILE", "JSON-lines event log.", nullptr, textValue<&SimOptions::logFile>, ""},
    {"no-frame-log", nullptr, "Log one summary per transfer instead of every frame.", nullptr,
     switchValue<&SimOptions::frameLog, false>, ""},
    {"user", "NAME", "User name the device accepts.", "admin", applyCredential, ""},
    {"password", "PW", "Password the device accepts.", "password", applyCredential, ""},
    {"key-file", "PATH", "The device's copy of the key file (first 16 bytes).", nullptr, applyKeyFile, ""},
    {"key-mode", "M",
     "Key mode in the challenge: 0 none, 1 key file, 2 key code, 3 the previous login's. A list M,M,... "
     "gives successive logins theirs.",
     "0", applyKeyMode, "0..3, or a list of them separated by commas"},
    {"no-user-id", nullptr, "Clear the user-ID flag in the challenge.", nullptr,
     [](const Given&, SimOptions&, QString*) { return true; }, ""}, // read by --key-mode
    {"options", "BYTE",
     "The whole options byte of the challenge (overrides the two above); a list for successive logins.",
     nullptr, applyOptionsByte, "a byte, 0..255 or 0x00..0xFF, or a list separated by commas"},
    {"nonce", "HEX", "Fixed utility nonce, 8 hex digits (default: random).", nullptr,
     applyNonce<&SimOptions::utilityNonce>, "8 hex digits"},
    {"load-nonce", "HEX", "Fixed load-port C1, 8 hex digits (default: random).", nullptr,
     applyNonce<&SimOptions::loadNonce>, "8 hex digits"},
    {"refuse", "CODE", "Answer every login with: password, key or noaccess.", nullptr, applyFaultAlias,
     "password, key or noaccess"},
    {"broken-utility-challenge", "KIND", "Send a bad utility challenge: complement, short or long.", nullptr,
     applyFaultAlias, "complement, short or long"},
    {"broken-load-challenge", "KIND", "Send a bad load challenge: complement or short.", nullptr,
     applyFaultAlias, "complement or short"},
    {"four-area", nullptr, "Send the four-area record (130 bytes).", nullptr,
     switchValue<&SimOptions::fourArea, true>, ""},
    {"garbage-record", nullptr, "Send garbage instead of a device record.", nullptr, applyFaultAlias, ""},
    {"pad-record", "N", "Pad each device record with zero bytes to N bytes.", nullptr, applyFaultAlias,
     "1..65536"},
    {"record-fault-on", "WHICH", "Records the record faults hit: info, load, area or all.", "all",
     applyRecordFaultOn, "info, load, area or all"},
    {"ng-at", "K", "Answer \"NG\" to frame K (0: the start command).", nullptr, applyFaultAlias,
     "a frame number, 0 for the start command"},
    {"close-at", "K", "Close the connection on frame K (0: the start command).", nullptr, applyFaultAlias,
     "a frame number, 0 for the start command"},
    {"silent-at", "K", "Never answer frame K (0: the start command).", nullptr, applyFaultAlias,
     "a frame number, 0 for the start command"},
    {"fault", "POINT=KIND",
     "At POINT (challenge, result, load-challenge, record, start, frame:K, end, reset, area, on-start, "
     "on-frame:K) do KIND (close, silent, garbage, long, pad:N, cut:N, complement, short, extra, "
     "password-wrong, "
     "key-wrong, no-access, ng) instead. Repeatable.",
     nullptr, applyFault, ""},
    {"fault-once", nullptr,
     "Faults fire once per device: frame faults on the first transfer, others the first time.", nullptr,
     switchValue<&SimOptions::faultOnce, true>, ""},
    {"frame-delay", "MS", "Delay each frame's answer by MS milliseconds.", "0",
     intValue<&SimOptions::frameDelayMs, 0, 600000>, "0..600000 ms"},
    {"frame-idle", "MS", "Quiet time that ends a short (last) frame.", "20",
     intValue<&SimOptions::frameIdleMs, 1, 60000>, "1..60000 ms"},
    {"set-text", "AREA=A|B", "Set an area's texts at start: AREA=A|B, AREA 1, 2, S, L or H.", nullptr,
     applySetText, "AREA=A|B with AREA 1, 2, S, L or H"},
    {"set-active", "N", "Set the active (designated) area at start: 0, 1 or 2.", nullptr,
     optionalInt<&SimOptions::setActive, 0, 2>, "0, 1 or 2"},
    {"set-running", "N", "Set the running area at start: 0, 1 or 2.", nullptr,
     optionalInt<&SimOptions::setRunning, 0, 2>, "0, 1 or 2"},
    {"boot-time", "MS", "After a CPU reset refuse connections for MS milliseconds.", "500",
     intValue<&SimOptions::bootTimeMs, 0, 600000>, "0..600000 ms"},
    {"boot-runs", "AREA",
     "Program area that runs after a reboot: designated, previous (the one that ran before the reset), "
     "0 (none), 1 or 2. The designation stays as it is.",
     "designated", applyBootRuns, "designated, previous, 0, 1 or 2"},
    {"ignore-reset", nullptr,
     "Take the CPU reset and do nothing: no reboot, the connection stays, the same area runs.", nullptr,
     applyIgnoreReset, ""},
    {"reset-trickle", "MS",
     "After the CPU reset do not reboot; keep the connection and send one byte (0x2E) every MS "
     "milliseconds, taking nothing more on it.",
     nullptr, applyResetTrickle, "1..600000 ms"},
    {"ignore-area-change", nullptr, "Answer an area change with the record but keep the designation.",
     nullptr, switchValue<&SimOptions::ignoreAreaChange, true>, ""},
    {"segment", "N", "Send every message in N-byte TCP segments.", nullptr,
     optionalInt<&SimOptions::segment, 1, 65536>, "1..65536 bytes"},
    {"split-at", "K",
     "Send every message longer than K bytes in two TCP segments: its first K bytes, then the rest.", nullptr,
     applySplitAt, "1..65536 bytes"},
    {"segment-gap", "GAP",
     "Gap between the pieces of --segment or --split-at: microseconds, or with a unit, e.g. 400ms.", "1000",
     applySegmentGap, "0..5000000 us, 0..5000ms or 0..5000000us"},
    {"timer-spin", "US",
     "Wake US microseconds before each timer and wait out the rest on the CPU (0: wake at the deadline).",
     "100", intValue<&SimOptions::timerSpinUs, 0, 10000>, "0..10000 us"},
    {"event-loop", "KIND", "Event loop: epoll, or qt for Qt's own dispatcher.", "epoll", applyEventLoop,
     "epoll or qt"},
};

std::vector<QCommandLineOption> declare(QCommandLineParser& p)
{
    p.setApplicationDescription("Simulated QB47 controller device(s) on a loopback address.");
    // The help and version options are added outside the table, so they are not in the returned
    // vector.
    p.addHelpOption();
    p.addVersionOption();
    // Element i is the option of kOptions[i]; fromArguments depends on that pairing.
    std::vector<QCommandLineOption> declared;
    for (const OptionRow& row : kOptions) {
        QCommandLineOption option(row.name, row.help);
        if (row.valueName)
            option.setValueName(row.valueName);
        if (row.defaultValue)
            option.setDefaultValue(row.defaultValue);
        p.addOption(option);
        declared.push_back(option);
    }
    return declared;
}

// A help or version request prints and ends, whatever else the line holds; it never starts a device. A
// QCoreApplication has no Qt options of its own, so --help-all is the same text.
bool answeredHelp(const QCommandLineParser& p)
{
    // Checked before any apply function runs, so invalid values elsewhere on the line do not stop
    // the help text.
    if (p.isSet("help") || p.isSet("help-all")) {
        QTextStream(stdout) << p.helpText();
        return true;
    }
    if (p.isSet("version")) {
        QTextStream(stdout) << "qb47ldx-devsim 1.0\n";
        return true;
    }
    return false;
}

} // namespace

QString SimOptions::bootRunsName() const
{
    switch (bootRuns) {
    case BootRuns::Designated:
        return "designated";
    case BootRuns::Previous:
        return "previous";
    case BootRuns::Fixed:
        break;
    }
    // Fixed reports its area as a number: area 0 gives "0".
    return QString::number(bootRunsArea);
}

std::optional<SimOptions> SimOptions::fromArguments(const QStringList& arguments, QString* error)
{
    QCommandLineParser p;
    const std::vector<QCommandLineOption> declared = declare(p);
    // Unknown options and options missing their value fail here with the parser's own message.
    if (!p.parse(arguments)) {
        *error = p.errorText();
        return std::nullopt;
    }
    if (answeredHelp(p)) {
        // An empty error together with nullopt tells the caller that the request was answered and
        // nothing failed.
        error->clear();
        return std::nullopt;
    }
    if (!p.positionalArguments().isEmpty()) {
        *error = "unexpected argument: " + p.positionalArguments().first();
        return std::nullopt;
    }
    SimOptions o;
    for (std::size_t i = 0; i < declared.size(); ++i) {
        // Cleared for each row, so an apply function that tests error->isEmpty() sees only what it
        // wrote itself, and a stale message never stands in for the row's own.
        error->clear();
        // Rows run in table order and the first refusal ends the parse; later options are not
        // checked.
        if (!kOptions[i].apply(Given{p, declared[i]}, o, error)) {
            if (error->isEmpty())
                *error = QString("--%1: %2").arg(kOptions[i].name, kOptions[i].error);
            return std::nullopt;
        }
    }
    return o;
}
