// The settings file: reading arbitrary files, and IniSave on arbitrary existing files. A save either is
// refused (and the file stays byte for byte) or the file reads back the five values written, every other
// key reads as before, and every other line is still there, in order.
#include "FuzzSupport.h"
#include "app/Cp932.h"
#include "app/IniFile.h"
#include "app/Settings.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <memory>

namespace {

const std::array<QByteArray, 5> kKeys = {"IP", "DNS", "PORT", "ID", "PASS"};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

QByteArray trimmedBlanks(QByteArray v)
{
    while (!v.isEmpty() && isBlank(v.front()))
        v.remove(0, 1);
    while (!v.isEmpty() && isBlank(v.back()))
        v.chop(1);
    return v;
}

// ASCII letters only: the names compared here are ASCII.
QByteArray folded(QByteArray v)
{
    for (char& c : v) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return v;
}

// A line the save may add or rewrite: an entry of one of the five keys, or the "[SYSTEM]" header.
bool mayChange(const QByteArray& line)
{
    const QByteArray text = trimmedBlanks(line);
    if (folded(text) == "[SYSTEM]")
        return true;
    const qsizetype eq = line.indexOf('=');
    if (eq < 0)
        return false;
    const QByteArray key = folded(trimmedBlanks(line.left(eq)));
    return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

// Section names and keys as they appear in the file, to ask the reader about each pair.
void namesIn(const QByteArray& content, QList<QByteArray>* sections, QList<QByteArray>* keys)
{
    for (const QByteArray& line : content.split('\n')) {
        const QByteArray text = trimmedBlanks(line);
        if (text.startsWith('[')) {
            const qsizetype close = text.indexOf(']');
            const QByteArray name = trimmedBlanks(close < 0 ? text.mid(1) : text.mid(1, close - 1));
            if (!sections->contains(name) && sections->size() < 8)
                sections->append(name);
        } else if (line.contains('=')) {
            const QByteArray key = trimmedBlanks(line.left(line.indexOf('=')));
            if (!key.isEmpty() && !keys->contains(key) && keys->size() < 32)
                keys->append(key);
        }
    }
}

void checkKeptLines(const QByteArray& before, const QByteArray& after)
{
    const QList<QByteArray> old = before.split('\n');
    const QList<QByteArray> now = after.split('\n');
    qsizetype j = 0;
    for (qsizetype i = 0; i < old.size(); ++i) {
        const QByteArray& line = old[i];
        // A last line without a line end gets the file's own (CR LF or LF) when a line follows it.
        const bool open = i == old.size() - 1 && !before.endsWith('\n');
        auto same = [&](const QByteArray& l) { return l == line || (open && l == line + '\r'); };
        qsizetype k = j;
        while (k < now.size() && !same(now[k]))
            ++k;
        bool onlyChangedBetween = k < now.size();
        for (qsizetype s = j; onlyChangedBetween && s < k; ++s)
            onlyChangedBetween = mayChange(now[s]);
        if (!onlyChangedBetween) {
            FUZZ_CHECK(mayChange(line)); // only a written key's line may be gone (rewritten)
            continue;
        }
        j = k + 1;
    }
    for (qsizetype s = j; s < now.size(); ++s)
        FUZZ_CHECK(mayChange(now[s]) || (s == now.size() - 1 && now[s].isEmpty()));
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Scratch
{
    Scratch()
        : dir(QDir(QStringLiteral("/dev/shm")).exists()
                  ? QStringLiteral("/dev/shm/qb47ldx-fuzz-XXXXXX")
                  : QDir::tempPath() + QStringLiteral("/qb47ldx-fuzz-XXXXXX"))
    {
    }
    QTemporaryDir dir;
};

Scratch& scratch()
{
    static Scratch s;
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput in(data, size);
    SavedKeys keys;
    keys.ip = in.piece();
    keys.dns = in.piece();
    keys.port = in.piece();
    keys.id = in.piece();
    keys.pass = in.piece();
    const bool exists = in.flag();
    const QByteArray before = exists ? in.rest() : QByteArray();
    const std::array<QByteArray, 5> values = {keys.ip, keys.dns, keys.port, keys.id, keys.pass};

    // Reading never fails: every key has its default, and a value is at most 2047 bytes.
    const SettingsRecord defaults;
    for (const QByteArray& key : kKeys) {
        const std::optional<QByteArray> v = IniFile::readValue(before, "SYSTEM", key);
        if (v)
            FUZZ_CHECK(!v->contains('\n'));
    }

    const QString path = scratch().dir.filePath(QStringLiteral("qb47ldx.Ini"));
    QFile::remove(path);
    if (exists) {
        QFile f(path);
        FUZZ_CHECK(f.open(QIODevice::WriteOnly) && f.write(before) == before.size());
    }
    const SettingsRecord r0 = Settings::read(path);
    FUZZ_CHECK(r0.ip.size() <= Settings::kMaxValueBytes && r0.pass.size() <= Settings::kMaxValueBytes);
    if (!exists)
        FUZZ_CHECK(r0.ip == defaults.ip && r0.port == defaults.port && r0.id == defaults.id);

    QString reason;
    const bool saved = Settings::iniSave(path, keys, &reason);
    const QByteArray after = readFile(path);
    bool writable = true;
    for (const QByteArray& v : values)
        writable = writable && !v.contains('\n') && !v.contains('\r');
    FUZZ_CHECK(saved == writable);
    if (!saved) {
        FUZZ_CHECK(after == before);
        FUZZ_CHECK(QFile::exists(path) == exists);
        return 0;
    }

    // A file kept in UTF-8 (it starts with the byte-order mark, or is UTF-8 that is not CP932, as an
    // editor writes it) keeps its mark, and its values are stored as UTF-8 text: what reads back is what
    // was saved wherever the value is plain ASCII.
    if (Settings::isUtf8Text(before)) {
        if (IniFile::hasUtf8Bom(before))
            FUZZ_CHECK(IniFile::hasUtf8Bom(after));
        const SettingsRecord r1 = Settings::read(path);
        const std::array<QByteArray, 5> back = {r1.ip, r1.dns, r1.port, r1.id, r1.pass};
        for (std::size_t i = 0; i < values.size(); ++i) {
            const bool ascii = std::all_of(values[i].begin(), values[i].end(),
                                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            if (ascii)
                FUZZ_CHECK(back[i] == values[i]);
        }
        return 0;
    }

    // The file as saved matches the in-memory rewrite.
    const std::optional<QByteArray> expected = IniFile::applyWrites(
        before, "SYSTEM",
        {{"IP", keys.ip}, {"DNS", keys.dns}, {"PORT", keys.port}, {"ID", keys.id}, {"PASS", keys.pass}});
    FUZZ_CHECK(expected.has_value() && *expected == after);

    // The window saves what its fields hold, always valid CP932. Bytes that are not could make the whole
    // file read as UTF-8 (what an editor writes), and then read back converted: no round trip to check.
    const bool cp932Keys =
        std::all_of(values.begin(), values.end(), [](const QByteArray& v) { return Cp932::isValid(v); });
    if (!cp932Keys)
        return 0;
    const SettingsRecord r1 = Settings::read(path);
    FUZZ_CHECK(r1.ip == keys.ip && r1.dns == keys.dns && r1.port == keys.port && r1.id == keys.id &&
               r1.pass == keys.pass);
    // The keys that are never written read as before.
    FUZZ_CHECK(r1.file2 == r0.file2 && r1.file3 == r0.file3 && r1.f1memo == r0.f1memo &&
               r1.f2memo == r0.f2memo && r1.shmemo == r0.shmemo && r1.htmemo == r0.htmemo &&
               r1.check == r0.check && r1.keyfile == r0.keyfile);

    QList<QByteArray> sections{"SYSTEM"};
    QList<QByteArray> names;
    namesIn(before, &sections, &names);
    for (const QByteArray& section : sections) {
        for (const QByteArray& key : names) {
            const bool written = folded(section) == "SYSTEM" &&
                                 std::find(kKeys.begin(), kKeys.end(), folded(key)) != kKeys.end();
            if (!written)
                FUZZ_CHECK(IniFile::readValue(before, section, key) ==
                           IniFile::readValue(after, section, key));
        }
    }
    checkKeptLines(before, after);
    return 0;
}
