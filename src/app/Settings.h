#pragma once

#include "app/IniFile.h"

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

// The settings file's name in the configuration folders of an installed program.
constexpr const char* kFileName = "qb47ldx.Ini";
// The system-wide settings folder of an installed program: read when the user has no file, never written.
constexpr const char* kSystemDir = "/etc/qb47ldx";
// Names another system-wide folder (tests point it at a temporary one).
constexpr const char* kSystemDirVariable = "QB47LDX_SYSTEM_SETTINGS_DIR";

// kSystemDir, or the folder kSystemDirVariable names when it is an absolute path.
QString systemDir();

// The user's configuration folder: XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
QString userConfigDir();

// True when the program runs from an installed layout (a package or `cmake --install`): its folder is
// "bin" and the installed "share/qb47ldx" folder lies beside that folder.
bool isInstalled(const QString& programPath);

// Where a program's settings are read from and saved to.
struct Place
{
    QString path;       // read, and written by the window's save
    QString systemPath; // installed only: read while `path` is missing; never written
    bool installed = false;
};

// The one rule for the window and the command line: installed, the user's
// <userConfigDir>/qb47ldx/qb47ldx.Ini with <systemDir>/qb47ldx.Ini read when the user has none;
// otherwise settingsPathFor(programPath) beside the program. Nothing is made or written here.
Place place(const QString& programPath, const QString& systemDir = Settings::systemDir());

// A settings file as read at start: what the session shows, and what a save needs to know.
struct Loaded
{
    SettingsRecord record;
    IniFile::LoadResult result = IniFile::LoadResult::Missing;
    QString reason;     // why a file that exists could not be read
    Place place;        // where it was looked for
    QString readPath;   // the file read (or that failed); place.path when there is none
    QByteArray content; // that file's bytes
    bool failed() const { return result == IniFile::LoadResult::Failed; }
    bool fromSystem() const { return !place.systemPath.isEmpty() && readPath == place.systemPath; }
};

// Reads place.path, or place.systemPath when place.path is missing. A file that exists but cannot be
// read gives the defaults and result Failed; it is never passed over for the system file.
Loaded load(const Place& place);
inline Loaded load(const QString& path)
{
    return load(Place{path, {}, false});
}

// Reads every key of section "SYSTEM" with its default; a missing file, section or key gives the default.
SettingsRecord read(const QString& path);

// A record given by the caller (a run that read its file once), as if read from `path`.
Loaded given(const SettingsRecord& record, const QString& path);

// A file is in UTF-8 when it starts with a byte-order mark, or is valid UTF-8 but not valid CP932 (as
// an editor wrote it); its values are read as text and saved back as UTF-8.
bool isUtf8Text(QByteArrayView content);

// Writes IP, DNS, PORT, ID and PASS (in that order) into section "SYSTEM", keeping every other line of
// the file as it is; a missing file or section is created. Never leaves a half-written file. Returns
// false with a reason when the file cannot be written.
bool iniSave(const QString& path, const SavedKeys& keys, QString* reason);

// Saves into settings.place.path. The first save of an installed program makes the user's folder (mode
// 0700) and starts the file from the system file's content read at start, so no setting is lost.
// Refuses, writing nothing, when the settings could not be read at start.
bool iniSave(const Loaded& settings, const SavedKeys& keys, QString* reason);

// The key file's path: the working directory at start, "/", the KEYFILE value, ".KYF".
QString keyFilePath(const QString& workingDir, const QByteArray& keyfile);

} // namespace Settings
