#include "app/Settings.h"

#include "app/Cp932.h"
#include "app/IniFile.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStringDecoder>

#include <unistd.h>

// Debug only, off by default: the window logs nothing unless asked to; failures go to the caller.
Q_LOGGING_CATEGORY(lcSettings, "qb47ldx.settings", QtWarningMsg)

namespace {

constexpr QByteArrayView kSection = "SYSTEM";

// A file that starts with a UTF-8 byte-order mark was saved as UTF-8 by an editor: its values are
// UTF-8 text, and the program's values are CP932 bytes. A value that is not valid UTF-8 stays as it is.
QByteArray fromFileText(const QByteArray& value, bool utf8)
{
    if (!utf8)
        return value;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(value);
    bool ok = true;
    const QByteArray cp932 = Cp932::encode(text, &ok);
    return decoder.hasError() || !ok ? value : cp932;
}

QByteArray toFileText(const QByteArray& value, bool utf8)
{
    return utf8 ? Cp932::decode(value).toUtf8() : value;
}

void readKey(const QByteArray& content, QByteArrayView key, QByteArray* value)
{
    std::optional<QByteArray> found = IniFile::readValue(content, kSection, key);
    if (!found)
        return; // the default stays
    *found = fromFileText(*found, IniFile::hasUtf8Bom(content));
    if (found->size() > Settings::kMaxValueBytes) {
        qCDebug(lcSettings) << "value of" << key << "cut to" << Settings::kMaxValueBytes << "bytes";
        found->truncate(Settings::kMaxValueBytes);
    }
    *value = *found;
}

} // namespace

namespace Settings {

QString settingsPathFor(const QString& programPath)
{
    const qsizetype nameStart = programPath.lastIndexOf(QLatin1Char('/')) + 1;
    const qsizetype dot = programPath.lastIndexOf(QLatin1Char('.'));
    // A dot in a folder name, or the leading dot of a hidden file, does not start an extension.
    const qsizetype stem = dot > nameStart ? dot : programPath.size();
    return programPath.left(stem) + QStringLiteral(".Ini");
}

QString settingsLocation(const QString& programPath, const QString& configDir)
{
    const QString beside = settingsPathFor(programPath);
    const QFileInfo file(beside);
    if (configDir.isEmpty() || file.exists() ||
        ::access(QFile::encodeName(file.absolutePath()).constData(), W_OK) == 0)
        return beside;
    // The folder is made now so that the first save can write the file; a folder that cannot be made
    // shows as a failed save, as for any other unwritable place.
    QDir().mkpath(configDir);
    return QDir(configDir).filePath(file.fileName());
}

SettingsRecord read(const QString& path)
{
    SettingsRecord r;
    QByteArray content;
    QString reason;
    switch (IniFile::load(path, &content, &reason)) {
    case IniFile::LoadResult::Loaded:
        break;
    case IniFile::LoadResult::Missing:
        qCDebug(lcSettings) << "no settings file" << path << "- defaults used";
        return r;
    case IniFile::LoadResult::Failed:
        qCDebug(lcSettings) << "settings not read, defaults used:" << reason;
        return r;
    }
    readKey(content, "IP", &r.ip);
    readKey(content, "DNS", &r.dns);
    readKey(content, "PORT", &r.port);
    readKey(content, "FILE2", &r.file2);
    readKey(content, "FILE3", &r.file3);
    readKey(content, "F1MEMO", &r.f1memo);
    readKey(content, "F2MEMO", &r.f2memo);
    readKey(content, "SHMEMO", &r.shmemo);
    readKey(content, "HTMEMO", &r.htmemo);
    readKey(content, "CHECK", &r.check);
    readKey(content, "KEYFILE", &r.keyfile);
    readKey(content, "ID", &r.id);
    readKey(content, "PASS", &r.pass);
    return r;
}

bool iniSave(const QString& path, const SavedKeys& keys, QString* reason)
{
    const IniFile::Writes writes = {
        {"IP", keys.ip}, {"DNS", keys.dns}, {"PORT", keys.port}, {"ID", keys.id}, {"PASS", keys.pass},
    };
    QString why;
    for (const auto& [key, value] : writes) {
        // Either would not read back as written: refuse rather than store something else.
        if (value.size() > kMaxValueBytes)
            why = QStringLiteral("the value of %1 is longer than %2 bytes")
                      .arg(QLatin1String(key))
                      .arg(kMaxValueBytes);
        else if (value.contains('\n') || value.contains('\r'))
            why = QStringLiteral("the value of %1 holds a line break").arg(QLatin1String(key));
    }
    // A file kept in UTF-8 stays UTF-8: CP932 bytes written into it would read as garbage in its editor.
    QByteArray existing;
    IniFile::Writes stored = writes;
    if (IniFile::load(path, &existing, nullptr) == IniFile::LoadResult::Loaded &&
        IniFile::hasUtf8Bom(existing)) {
        for (auto& entry : stored)
            entry.second = toFileText(entry.second, true);
    }
    if (why.isEmpty() && IniFile::update(path, kSection, stored, &why)) {
        qCDebug(lcSettings) << "settings saved to" << path;
        return true;
    }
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
    return path + Cp932::decode(keyfile) + QStringLiteral(".KYF");
}

} // namespace Settings
