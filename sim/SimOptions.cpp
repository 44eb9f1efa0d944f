#include "SimOptions.h"

#include "app/Cp932.h"
#include "protocol/Codecs.h"

#include <QCommandLineParser>
#include <QFile>
#include <QTextStream>
#include <cctype>

namespace {

bool parseInt(const QString& text, int min, int max, int* out)
{
    bool ok = false;
    const int v = text.toInt(&ok, 0); // base 0: "0x80" and "128" alike
    if (!ok || v < min || v > max)
        return false;
    *out = v;
    return true;
}

bool parseNonce(const QString& text, std::array<std::uint8_t, 4>* out)
{
    const QByteArray hex = text.toLatin1();
    if (hex.size() != 8)
        return false;
    for (char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    const QByteArray raw = QByteArray::fromHex(hex);
    for (int i = 0; i < 4; ++i)
        (*out)[std::size_t(i)] = static_cast<std::uint8_t>(raw[i]);
    return true;
}

int areaOfName(const QString& name)
{
    static const QStringList names{"1", "2", "S", "L", "H"};
    const int i = names.indexOf(name.toUpper());
    if (i >= 0)
        return i + 1;
    int n = 0;
    return parseInt(name, 1, 5, &n) ? n : 0;
}

} // namespace

std::optional<SimOptions> SimOptions::fromArguments(const QStringList& arguments, QString* error)
{
    QCommandLineParser p;
    p.setApplicationDescription("Simulated QB47 controller device(s) on a loopback address.");
    p.addHelpOption();
    p.addVersionOption();
    const QCommandLineOption address("address", "Loopback address to bind (127.0.0.0/8 only).", "ADDR",
                                     "127.0.0.1");
    const QCommandLineOption utilityPort("utility-port",
                                         "Utility port; device i uses P+i. 0: system chooses.", "P", "9000");
    const QCommandLineOption loadPort("load-port", "Load port; device i uses P+i. 0: system chooses.", "P",
                                      "9100");
    const QCommandLineOption devices("devices", "Number of devices served by this process.", "N", "1");
    const QCommandLineOption state("state", "State directory (images, texts, areas); kept across runs.",
                                   "DIR");
    const QCommandLineOption log("log", "JSON-lines event log.", "FILE");
    const QCommandLineOption noFrameLog("no-frame-log",
                                        "Log one summary per transfer instead of every frame.");
    const QCommandLineOption user("user", "User name the device accepts.", "NAME", "admin");
    const QCommandLineOption password("password", "Password the device accepts.", "PW", "password");
    const QCommandLineOption keyFile("key-file", "The device's copy of the key file (first 16 bytes).",
                                     "PATH");
    const QCommandLineOption keyMode("key-mode",
                                     "Key mode in the challenge: 0 none, 1 key file, 2 key code, 3 the "
                                     "previous login's. A list M,M,... gives successive logins theirs.",
                                     "M", "0");
    const QCommandLineOption noUserId("no-user-id", "Clear the user-ID flag in the challenge.");
    const QCommandLineOption options(
        "options",
        "The whole options byte of the challenge (overrides the two above); a list for "
        "successive logins.",
        "BYTE");
    const QCommandLineOption nonce("nonce", "Fixed utility nonce, 8 hex digits (default: random).", "HEX");
    const QCommandLineOption loadNonce("load-nonce", "Fixed load-port C1, 8 hex digits (default: random).",
                                       "HEX");
    const QCommandLineOption refuse("refuse", "Answer every login with: password, key or noaccess.", "CODE");
    const QCommandLineOption brokenUtility(
        "broken-utility-challenge", "Send a bad utility challenge: complement, short or long.", "KIND");
    const QCommandLineOption brokenLoad("broken-load-challenge",
                                        "Send a bad load challenge: complement or short.", "KIND");
    const QCommandLineOption fourArea("four-area", "Send the four-area record (130 bytes).");
    const QCommandLineOption garbage("garbage-record", "Send garbage instead of a device record.");
    const QCommandLineOption pad("pad-record", "Pad each device record with zero bytes to N bytes.", "N");
    const QCommandLineOption faultOn(
        "record-fault-on", "Records the record faults hit: info, load, area or all.", "WHICH", "all");
    const QCommandLineOption ngAt("ng-at", "Answer \"NG\" to frame K (0: the start command).", "K");
    const QCommandLineOption closeAt("close-at", "Close the connection on frame K (0: the start command).",
                                     "K");
    const QCommandLineOption silentAt("silent-at", "Never answer frame K (0: the start command).", "K");
    const QCommandLineOption fault(
        "fault",
        "At POINT (challenge, result, load-challenge, record, start, frame:K, end, "
        "reset) do KIND (close, silent, garbage, long) instead. Repeatable.",
        "POINT=KIND");
    const QCommandLineOption faultOnce(
        "fault-once", "Faults fire once: frame faults on the first transfer, --fault points the first time.");
    const QCommandLineOption frameDelay("frame-delay", "Delay each frame's answer by MS milliseconds.", "MS",
                                        "0");
    const QCommandLineOption frameIdle("frame-idle", "Quiet time that ends a short (last) frame.", "MS",
                                       "20");
    const QCommandLineOption bootTime(
        "boot-time", "After a CPU reset refuse connections for MS milliseconds.", "MS", "500");
    const QCommandLineOption segment("segment", "Send every message in N-byte TCP segments.", "N");
    const QCommandLineOption segmentGap("segment-gap", "Gap between the segments of --segment.", "US",
                                        "1000");
    const QCommandLineOption timerSpin("timer-spin",
                                       "Wake US microseconds before each timer and wait out the rest on "
                                       "the CPU (0: wake at the deadline).",
                                       "US", "100");
    const QCommandLineOption setText(
        "set-text", "Set an area's texts at start: AREA=A|B, AREA 1, 2, S, L or H.", "AREA=A|B");
    const QCommandLineOption setActive("set-active", "Set the active (designated) area at start: 0, 1 or 2.",
                                       "N");
    const QCommandLineOption setRunning("set-running", "Set the running area at start: 0, 1 or 2.", "N");
    p.addOptions({address,    utilityPort, loadPort,  devices,    state,         log,
                  noFrameLog, user,        password,  keyFile,    keyMode,       noUserId,
                  options,    nonce,       loadNonce, refuse,     brokenUtility, brokenLoad,
                  fourArea,   garbage,     pad,       faultOn,    ngAt,          closeAt,
                  silentAt,   fault,       faultOnce, frameDelay, frameIdle,     setText,
                  setActive,  setRunning,  bootTime,  segment,    segmentGap,    timerSpin});

    if (!p.parse(arguments)) {
        *error = p.errorText();
        return std::nullopt;
    }
    // A help request prints and ends, whatever else the line holds; it never starts a device. A
    // QCoreApplication has no Qt options of its own, so --help-all is the same text.
    if (p.isSet("help") || p.isSet("help-all")) {
        QTextStream(stdout) << p.helpText();
        error->clear();
        return std::nullopt;
    }
    if (p.isSet("version")) {
        QTextStream(stdout) << "qb47ldx-devsim 1.0\n";
        error->clear();
        return std::nullopt;
    }
    if (!p.positionalArguments().isEmpty()) {
        *error = "unexpected argument: " + p.positionalArguments().first();
        return std::nullopt;
    }

    SimOptions o;
    auto fail = [&](const QString& text) {
        *error = text;
        return std::nullopt;
    };

    o.address = QHostAddress(p.value(address));
    if (o.address.protocol() != QAbstractSocket::IPv4Protocol || !o.address.isLoopback())
        return fail("--address must be an IPv4 loopback address (127.0.0.0/8)");
    int v = 0;
    if (!parseInt(p.value(utilityPort), 0, 65535, &v))
        return fail("--utility-port: 0..65535");
    o.utilityPort = quint16(v);
    if (!parseInt(p.value(loadPort), 0, 65535, &v))
        return fail("--load-port: 0..65535");
    o.loadPort = quint16(v);
    if (!parseInt(p.value(devices), 1, 1024, &o.devices))
        return fail("--devices: 1..1024");
    if (o.utilityPort != 0 && o.utilityPort + o.devices - 1 > 65535)
        return fail("--utility-port: range runs past 65535");
    if (o.loadPort != 0 && o.loadPort + o.devices - 1 > 65535)
        return fail("--load-port: range runs past 65535");
    if (o.utilityPort != 0 && o.loadPort != 0 && o.utilityPort < o.loadPort + o.devices &&
        o.loadPort < o.utilityPort + o.devices)
        return fail("the utility and load port ranges overlap; choose bases further apart or 0");

    o.stateDir = p.value(state);
    o.logFile = p.value(log);
    o.frameLog = !p.isSet(noFrameLog);
    {
        // The loader sends CP932 bytes; the device compares the same bytes.
        bool ok = true;
        o.user = Cp932::encode(p.value(user), &ok);
        bool ok2 = true;
        o.password = Cp932::encode(p.value(password), &ok2);
        if (!ok || !ok2)
            return fail("--user/--password: text has no code page 932 form");
    }
    if (p.isSet(keyFile)) {
        QFile f(p.value(keyFile));
        if (!f.open(QIODevice::ReadOnly))
            return fail("--key-file: cannot open " + f.fileName());
        const QByteArray head = f.read(16);
        std::array<std::uint8_t, 16> key{}; // a short file leaves zero bytes, as the loader's first login
        for (int i = 0; i < head.size(); ++i)
            key[std::size_t(i)] = static_cast<std::uint8_t>(head[i]);
        o.keyFile = key;
    }
    constexpr int kMaxLogins = 64;
    const QStringList modes = p.value(keyMode).split(',');
    if (modes.size() > kMaxLogins)
        return fail("--key-mode: at most 64 logins");
    o.challengeOptions.clear();
    for (const QString& m : modes) {
        if (!parseInt(m, 0, 3, &v))
            return fail("--key-mode: 0..3, or a list of them separated by commas");
        o.challengeOptions.push_back(static_cast<std::uint8_t>((p.isSet(noUserId) ? 0x00 : 0x80) | v));
    }
    if (p.isSet(options)) {
        const QStringList bytes = p.value(options).split(',');
        if (bytes.size() > kMaxLogins)
            return fail("--options: at most 64 logins");
        o.challengeOptions.clear();
        for (const QString& b : bytes) {
            if (!parseInt(b, 0, 255, &v))
                return fail("--options: a byte, 0..255 or 0x00..0xFF, or a list separated by commas");
            o.challengeOptions.push_back(static_cast<std::uint8_t>(v));
        }
    }
    // The user-ID field holds 8 bytes; a longer name could never log in with the flag.
    for (std::uint8_t b : o.challengeOptions) {
        if ((b & 0x80) != 0 && o.user.size() > Login::kUserIdFieldSize)
            return fail("--user: at most 8 bytes when the challenge asks for the user ID");
    }
    if (p.isSet(nonce)) {
        std::array<std::uint8_t, 4> n{};
        if (!parseNonce(p.value(nonce), &n))
            return fail("--nonce: 8 hex digits");
        o.utilityNonce = n;
    }
    if (p.isSet(loadNonce)) {
        std::array<std::uint8_t, 4> n{};
        if (!parseNonce(p.value(loadNonce), &n))
            return fail("--load-nonce: 8 hex digits");
        o.loadNonce = n;
    }
    if (p.isSet(refuse)) {
        const QString r = p.value(refuse);
        if (r == "password")
            o.refusal = Refusal::PasswordWrong;
        else if (r == "key")
            o.refusal = Refusal::KeyWrong;
        else if (r == "noaccess")
            o.refusal = Refusal::NoAccess;
        else
            return fail("--refuse: password, key or noaccess");
    }
    if (p.isSet(brokenUtility)) {
        const QString k = p.value(brokenUtility);
        if (k == "complement")
            o.utilityChallengeFault = ChallengeFault::Complement;
        else if (k == "short")
            o.utilityChallengeFault = ChallengeFault::Short;
        else if (k == "long")
            o.utilityChallengeFault = ChallengeFault::Long;
        else
            return fail("--broken-utility-challenge: complement, short or long");
    }
    if (p.isSet(brokenLoad)) {
        const QString k = p.value(brokenLoad);
        if (k == "complement")
            o.loadChallengeFault = ChallengeFault::Complement;
        else if (k == "short")
            o.loadChallengeFault = ChallengeFault::Short;
        else
            return fail("--broken-load-challenge: complement or short");
    }
    o.fourArea = p.isSet(fourArea);
    o.garbageRecord = p.isSet(garbage);
    if (p.isSet(pad) && !parseInt(p.value(pad), 1, 65536, &o.padRecord))
        return fail("--pad-record: 1..65536");
    {
        const QString w = p.value(faultOn);
        if (w == "info")
            o.recordFaultOn = RecordInfo;
        else if (w == "load")
            o.recordFaultOn = RecordLoad;
        else if (w == "area")
            o.recordFaultOn = RecordArea;
        else if (w == "all")
            o.recordFaultOn = RecordInfo | RecordLoad | RecordArea;
        else
            return fail("--record-fault-on: info, load, area or all");
    }
    const int maxFrame = 1 << 30;
    if (p.isSet(ngAt) && !parseInt(p.value(ngAt), 0, maxFrame, &o.ngAt))
        return fail("--ng-at: a frame number, 0 for the start command");
    if (p.isSet(closeAt) && !parseInt(p.value(closeAt), 0, maxFrame, &o.closeAt))
        return fail("--close-at: a frame number, 0 for the start command");
    if (p.isSet(silentAt) && !parseInt(p.value(silentAt), 0, maxFrame, &o.silentAt))
        return fail("--silent-at: a frame number, 0 for the start command");
    for (const QString& f : p.values(fault)) {
        static const QStringList points{"challenge", "result", "load-challenge", "record", "start",
                                        "frame",     "end",    "reset"};
        static const QStringList kinds{"close", "silent", "garbage", "long"};
        const QString point = f.section('=', 0, 0);
        const int kind = kinds.indexOf(f.section('=', 1));
        // "frame" needs the frame's number: frame:K.
        const bool frame = point.startsWith("frame:");
        int index = frame ? int(points.indexOf("frame")) : point == "frame" ? -1 : int(points.indexOf(point));
        if (frame && !parseInt(point.mid(6), 1, maxFrame, &o.faultFrame))
            index = -1;
        if (index < 0 || kind < 0)
            return fail(
                "--fault: POINT=KIND, POINT challenge, result, load-challenge, record, start, frame:K, "
                "end or reset, KIND close, silent, garbage or long");
        o.faults[std::size_t(index)] = FaultKind(kind + 1);
    }
    o.faultOnce = p.isSet(faultOnce);
    if (!parseInt(p.value(frameDelay), 0, 600000, &o.frameDelayMs))
        return fail("--frame-delay: 0..600000 ms");
    if (!parseInt(p.value(frameIdle), 1, 60000, &o.frameIdleMs))
        return fail("--frame-idle: 1..60000 ms");
    if (!parseInt(p.value(bootTime), 0, 600000, &o.bootTimeMs))
        return fail("--boot-time: 0..600000 ms");
    if (p.isSet(segment) && !parseInt(p.value(segment), 1, 65536, &o.segment))
        return fail("--segment: 1..65536 bytes");
    if (!parseInt(p.value(segmentGap), 0, 1000000, &o.segmentGapUs))
        return fail("--segment-gap: 0..1000000 us");
    if (!parseInt(p.value(timerSpin), 0, 10000, &o.timerSpinUs))
        return fail("--timer-spin: 0..10000 us");

    for (const QString& t : p.values(setText)) {
        const qsizetype eq = t.indexOf('=');
        const int area = eq > 0 ? areaOfName(t.left(eq)) : 0;
        if (area == 0)
            return fail("--set-text: AREA=A|B with AREA 1, 2, S, L or H");
        const QString rest = t.mid(eq + 1);
        const qsizetype bar = rest.indexOf('|');
        bool ok = true;
        TextOverride ov;
        ov.area = area;
        ov.textA = Cp932::encode(bar < 0 ? rest : rest.left(bar), &ok).left(16);
        ov.textB = bar < 0 ? QByteArray() : Cp932::encode(rest.mid(bar + 1), &ok).left(16);
        if (!ok)
            return fail("--set-text: text has no code page 932 form");
        o.texts.append(ov);
    }
    if (p.isSet(setActive) && !parseInt(p.value(setActive), 0, 2, &o.setActive))
        return fail("--set-active: 0, 1 or 2");
    if (p.isSet(setRunning) && !parseInt(p.value(setRunning), 0, 2, &o.setRunning))
        return fail("--set-running: 0, 1 or 2");
    return o;
}
