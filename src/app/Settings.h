#pragma once

#include <QByteArray>
#include <QString>

// The settings record: values of section "SYSTEM" of the settings file, as CP932 bytes.
struct SettingsRecord
{
    QByteArray ip = "192.168.10.1";
    QByteArray dns;
    QByteArray port = "9100";
    QByteArray file2 = "FILE2.A01";
    QByteArray file3 = "FILE3.A02";
    QByteArray f1memo;
    QByteArray f2memo;
    QByteArray shmemo;
    QByteArray htmemo;
    QByteArray check = "QMB"; // a missing key keeps the product word (an empty one refuses every device)
    QByteArray keyfile = "keyfile";
    QByteArray id = "admin";
    QByteArray pass = "tulip";
};

// The five keys that a fully established session writes back, in the order they are written.
struct SavedKeys
{
    QByteArray ip, dns, port, id, pass;
};

namespace Settings {

constexpr int kMaxValueBytes = 2047;

// "<program path without extension>.Ini": the extension of the last path component is replaced, or
// ".Ini" appended when it has none.
QString settingsPathFor(const QString& programPath);

// Where a program keeps its settings file: beside it (settingsPathFor) when that file is there or the
// program's folder is writable; installed where the user cannot write, the file of the same name in
// configDir (the user's configuration folder) instead, the folder made if missing. An empty configDir
// keeps the file beside.
QString settingsLocation(const QString& programPath, const QString& configDir);

// Reads every key of section "SYSTEM" with its default; a missing file, section or key gives the default.
SettingsRecord read(const QString& path);

// Writes IP, DNS, PORT, ID and PASS (in that order) into section "SYSTEM", keeping every other line of
// the file as it is; a missing file or section is created. Never leaves a half-written file. Returns
// false with a reason when the file cannot be written.
bool iniSave(const QString& path, const SavedKeys& keys, QString* reason);

// The key file's path: the working directory at start, "/", the KEYFILE value, ".KYF".
QString keyFilePath(const QString& workingDir, const QByteArray& keyfile);

} // namespace Settings
