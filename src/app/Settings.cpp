/*
 * Reads and saves section "SYSTEM" of the program's settings file. place chooses between a file
 * beside the program and, when installed, the user's XDG file with a system-wide file read in its
 * place while the user has none. load reads that file once and fills a SettingsRecord key by key,
 * turning UTF-8 text into CP932 bytes. iniSave takes the resulting Loaded, checks the five saved
 * values, keeps a UTF-8 file in UTF-8, makes the user's folder, and starts a new user file from
 * the system file's bytes read at start.
 */
#include "app/Settings.h"

#include "app/Cp932.h"
#include "app/IniFile.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// Debug only, off by default: the window logs nothing unless asked to; failures go to the caller.
Q_LOGGING_CATEGORY(lcSettings, "qb47ldx.settings", QtWarningMsg)

namespace {

// Every read and every write goes to this one section.
constexpr QByteArrayView kSection = "SYSTEM";

// A file in UTF-8 (Settings::isUtf8Text) holds text; the program's values are CP932 bytes. A value
// that is not valid UTF-8 or has no CP932 form stays as it is.
QByteArray fromFileText(const QByteArray& value, bool utf8)
{
    if (!utf8)
        return value;
    // Stateless: each value is decoded on its own, and an invalid sequence shows in hasError.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(value);
    bool ok = true;
    const QByteArray cp932 = Cp932::encode(text, &ok);
    // Either failure returns the original bytes, so a value is never swapped for a lossy
    // conversion.
    return decoder.hasError() || !ok ? value : cp932;
}

QByteArray toFileText(const QByteArray& value, bool utf8)
{
    // The reverse of fromFileText, used only when the target file is kept in UTF-8.
    return utf8 ? Cp932::decode(value).toUtf8() : value;
}

void readKey(const QByteArray& content, bool utf8, QByteArrayView key, QByteArray* value)
{
    // Nothing here means the section or key is absent, and the record keeps its default.
    std::optional<QByteArray> found = IniFile::readValue(content, kSection, key);
    if (!found)
        return; // the default stays
    *found = fromFileText(*found, utf8);
    // The cut is made after conversion, so the limit counts CP932 bytes: a 3000-byte value keeps
    // its first 2047.
    if (found->size() > Settings::kMaxValueBytes) {
        qCDebug(lcSettings) << "value of" << key << "cut to" << Settings::kMaxValueBytes << "bytes";
        found->truncate(Settings::kMaxValueBytes);
    }
    *value = *found;
}

// Makes a missing folder and its missing parents, private to the user as the XDG rules ask.
bool makeFolder(const QString& dir, QString* why)
{
    // Recursion ends at an existing folder or at the root, whose path() is itself. With only
    // /home/u existing, "/home/u/.config/qb47ldx" makes .config and then qb47ldx, each with mode
    // 0700.
    if (QFileInfo(dir).isDir())
        return true;
    const QString parent = QFileInfo(dir).path();
    if (parent != dir && !makeFolder(parent, why))
        return false;
    // EEXIST counts as success.
    if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

bool save(const QString& path, const SavedKeys& keys, const QByteArray* seed, QString* reason)
{
    const IniFile::Writes writes = {
        {"IP", keys.ip}, {"DNS", keys.dns}, {"PORT", keys.port}, {"ID", keys.id}, {"PASS", keys.pass},
    };
    QString why;
    // Each bad value overwrites `why`, so the message names the last bad key, but any bad key
    // stops the write.
    for (const auto& [key, value] : writes) {
        // Either would not read back as written: refuse rather than store something else.
        if (value.size() > Settings::kMaxValueBytes)
            why = QStringLiteral("the value of %1 is longer than %2 bytes")
                      .arg(QLatin1String(key))
                      .arg(Settings::kMaxValueBytes);
        else if (value.contains('\n') || value.contains('\r'))
            why = QStringLiteral("the value of %1 holds a line break").arg(QLatin1String(key));
    }
    // A file kept in UTF-8 stays UTF-8: CP932 bytes written into it would read as garbage in its editor.
    QByteArray existing;
    IniFile::Writes stored = writes;
    // A read failure is not reported here. It only skips the UTF-8 check, and update then reports
    // on the file itself.
    const IniFile::LoadResult loaded = IniFile::load(path, &existing, nullptr);
    // A missing file that will be seeded is judged by the seed's encoding, since the seed becomes
    // its content.
    if (loaded == IniFile::LoadResult::Missing && seed)
        existing = *seed;
    if (loaded != IniFile::LoadResult::Failed && Settings::isUtf8Text(existing)) {
        for (auto& entry : stored)
            entry.second = toFileText(entry.second, true);
    }
    // update runs only when every value passed the checks, and its own failure reason lands in
    // `why`.
    if (why.isEmpty() && IniFile::update(path, kSection, stored, &why, seed)) {
        qCDebug(lcSettings) << "settings saved to" << path;
        return true;
    }
    qCDebug(lcSettings) << "settings not saved:" << why;
    if (reason)
        *reason = why;
    return false;
}

} // namespace

namespace Settings {

QString settingsPathFor(const QString& programPath)
{
    // With no slash, nameStart is 0. "/x/prog.exe" gives "/x/prog.Ini", "/opt/a.b/prog" gives
    // "/opt/a.b/prog.Ini", and "/x/.hidden" (dot equal to nameStart) gives "/x/.hidden.Ini".
    const qsizetype nameStart = programPath.lastIndexOf(QLatin1Char('/')) + 1;
    const qsizetype dot = programPath.lastIndexOf(QLatin1Char('.'));
    // A dot in a folder name, or the leading dot of a hidden file, does not start an extension.
    const qsizetype stem = dot > nameStart ? dot : programPath.size();
    return programPath.left(stem) + QStringLiteral(".Ini");
}

QString systemDir()
{
    const QString dir = qEnvironmentVariable(kSystemDirVariable);
    // An empty or relative value falls back to kSystemDir.
    return dir.startsWith(QLatin1Char('/')) ? dir : QString::fromLatin1(kSystemDir);
}

QString userConfigDir()
{
    // The XDG base directory rules: a relative XDG_CONFIG_HOME is ignored.
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (xdg.startsWith(QLatin1Char('/')))
        return xdg;
    QString home = qEnvironmentVariable("HOME");
    // With no HOME, the effective user's passwd entry is used, then "/".
    if (home.isEmpty()) {
        const struct passwd* pw = ::getpwuid(::geteuid());
        home = pw && pw->pw_dir ? QFile::decodeName(pw->pw_dir) : QStringLiteral("/");
    }
    // cleanPath drops the doubled slash: a home of "/" gives "/.config".
    return QDir::cleanPath(home + QStringLiteral("/.config"));
}

bool isInstalled(const QString& programPath)
{
    QString binDir = QFileInfo(programPath).absolutePath();
    // An empty canonical path means the folder could not be resolved, and the plain absolute path
    // is kept.
    const QString canonical = QFileInfo(binDir).canonicalFilePath();
    if (!canonical.isEmpty())
        binDir = canonical; // /bin/qb47ldx on a merged /usr is /usr/bin/qb47ldx
    // Both must hold. For example, /usr/bin/qb47ldx with a /usr/share/qb47ldx folder.
    return QFileInfo(binDir).fileName() == QLatin1String("bin") &&
           QFileInfo(QDir::cleanPath(binDir + QStringLiteral("/../share/qb47ldx"))).isDir();
}

Place place(const QString& programPath, const QString& systemDir)
{
    // Not installed: the file beside the program, with no system fallback.
    if (!isInstalled(programPath))
        return Place{settingsPathFor(programPath), {}, false};
    const QString name = QString::fromLatin1(kFileName);
    Place p;
    p.path = userConfigDir() + QStringLiteral("/qb47ldx/") + name;
    // An empty systemDir leaves systemPath empty, so load never falls back.
    if (!systemDir.isEmpty())
        p.systemPath = QDir(systemDir).filePath(name);
    p.installed = true;
    return p;
}

bool isUtf8Text(QByteArrayView content)
{
    if (IniFile::hasUtf8Bom(content))
        return true;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(content);
    Q_UNUSED(text);
    // The decoded text is discarded, since only the error flag matters. Content valid in both
    // encodings counts as not UTF-8 and its bytes are used as they stand.
    return !decoder.hasError() && !Cp932::isValid(content.toByteArray());
}

Loaded load(const Place& place)
{
    Loaded out;
    out.place = place;
    out.readPath = place.path;
    out.result = IniFile::load(place.path, &out.content, &out.reason);
    // Only Missing moves on to the system file. A Failed user file is kept as the result.
    if (out.result == IniFile::LoadResult::Missing && !place.systemPath.isEmpty()) {
        out.result = IniFile::load(place.systemPath, &out.content, &out.reason);
        // If the system file is missing too, readPath stays the user's path for messages and
        // saving.
        if (out.result != IniFile::LoadResult::Missing)
            out.readPath = place.systemPath;
    }
    switch (out.result) {
    case IniFile::LoadResult::Loaded:
        qCDebug(lcSettings) << "settings read from" << out.readPath;
        break;
    case IniFile::LoadResult::Missing:
        qCDebug(lcSettings) << "no settings file" << out.readPath << "- defaults used";
        // The record keeps all its defaults.
        return out;
    case IniFile::LoadResult::Failed:
        qCDebug(lcSettings) << "settings not read, defaults used:" << out.reason;
        return out;
    }
    // Decided once for the whole file and applied to every key.
    const bool utf8 = isUtf8Text(out.content);
    SettingsRecord& r = out.record;
    readKey(out.content, utf8, "IP", &r.ip);
    readKey(out.content, utf8, "DNS", &r.dns);
    readKey(out.content, utf8, "PORT", &r.port);
    readKey(out.content, utf8, "FILE2", &r.file2);
    readKey(out.content, utf8, "FILE3", &r.file3);
    readKey(out.content, utf8, "F1MEMO", &r.f1memo);
    readKey(out.content, utf8, "F2MEMO", &r.f2memo);
    readKey(out.content, utf8, "SHMEMO", &r.shmemo);
    readKey(out.content, utf8, "HTMEMO", &r.htmemo);
    readKey(out.content, utf8, "CHECK", &r.check);
    readKey(out.content, utf8, "KEYFILE", &r.keyfile);
    readKey(out.content, utf8, "ID", &r.id);
    readKey(out.content, utf8, "PASS", &r.pass);
    return out;
}

Loaded given(const SettingsRecord& record, const QString& path)
{
    Loaded out;
    out.record = record;
    // content and systemPath stay empty, so fromSystem() is false and no save is seeded from here.
    out.result = IniFile::LoadResult::Loaded;
    out.place.path = path;
    out.readPath = path;
    return out;
}

SettingsRecord read(const QString& path)
{
    // The QString overload wraps the path as a non-installed Place with no system file.
    return load(path).record;
}

bool iniSave(const QString& path, const SavedKeys& keys, QString* reason)
{
    // No seed, so a missing file starts empty.
    return save(path, keys, nullptr, reason);
}

bool iniSave(const Loaded& settings, const SavedKeys& keys, QString* reason)
{
    QString why;
    // A file unreadable at start is never rewritten from defaults.
    if (settings.failed())
        why = QStringLiteral("%1 could not be read at start: %2").arg(settings.readPath, settings.reason);
    else if (settings.place.installed && !makeFolder(QFileInfo(settings.place.path).absolutePath(), &why))
        why = QStringLiteral("cannot make the folder of %1: %2").arg(settings.place.path, why);
    if (why.isEmpty())
        return save(settings.place.path, keys, settings.fromSystem() ? &settings.content : nullptr, reason);
    qCDebug(lcSettings) << "settings not saved:" << why;
    if (reason)
        *reason = why;
    return false;
}

QString keyFilePath(const QString& workingDir, const QByteArray& keyfile)
{
    QString path = workingDir;
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    // The CP932 name is decoded to text. "/home/u" with "keyfile" gives "/home/u/keyfile.KYF".
    return path + Cp932::decode(keyfile) + QStringLiteral(".KYF");
}

} // namespace Settings
