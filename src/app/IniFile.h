#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

// The classic INI layout ("[section]" lines, then "key=value" lines) read and rewritten as bytes. Values
// are never decoded: a settings file is in code page 932 and stays so. Rewriting touches only the lines
// of the keys written; every other line, comment and line end stays byte for byte as it was.
//
// Reading rules:
// - a line is ended by LF or CR LF; a CR right before the LF belongs to the line end;
// - blanks (space, tab) before a line, around the "=" and at the end of a line are ignored;
// - a line whose first non-blank byte is ";" or "#" is a comment; "[name]" starts a section;
// - section and key names compare without regard to ASCII letter case (the second byte of a code page
//   932 double-byte character is compared as is);
// - a value wrapped in one pair of double quotes loses them, so values with outer blanks or outer
//   quotes survive a write and a read;
// - the first occurrence of a key in any section of that name counts; lines before the first section
//   header belong to no section;
// - a UTF-8 byte-order mark at the start of the file (as editors on Windows write it) is not part of the
//   first line; a rewrite keeps it.
namespace IniFile {

constexpr QByteArrayView kUtf8Bom = "\xEF\xBB\xBF";

bool hasUtf8Bom(QByteArrayView content);

using Writes = QList<QPair<QByteArray, QByteArray>>;

// A settings file is a few hundred bytes; anything above this is refused rather than read.
constexpr qsizetype kMaxFileBytes = 4 * 1024 * 1024;

// The value of `key` in `section`, or nothing when the section or the key is missing.
std::optional<QByteArray> readValue(QByteArrayView content, QByteArrayView section, QByteArrayView key);

// `content` with each (key, value) of `writes` stored in `section`, in order: an existing key's line
// keeps everything up to its value and gets the new value; a missing key is added after the last entry
// of the section's first occurrence; a missing section is added at the end. New lines use the line end
// of the file's first line (LF for a file without one). Nothing when a name or value cannot be written
// as one line (empty or blank-edged name, "=" or "]" in a name, CR or LF anywhere).
std::optional<QByteArray> applyWrites(QByteArrayView content, QByteArrayView section, const Writes& writes);

enum class LoadResult
{
    Loaded,
    Missing, // no such file (a dangling symbolic link counts as missing)
    Failed,  // exists but cannot be read, is not a regular file, or is larger than kMaxFileBytes
};

// Reads a whole file of at most kMaxFileBytes; *reason says why it failed.
LoadResult load(const QString& path, QByteArray* content, QString* reason);

// Writes `writes` into `section` of the file at `path`, creating the file when it is missing. A
// symbolic link is followed and the file it points to replaced. When the file's folder is writable
// the new contents go to a temporary file beside it, which is flushed to disk and renamed over the old
// one with the old mode and owner; when only the file is writable it is rewritten in place, its new
// size reserved first so a full disk fails before a byte changes. A new file gets mode 0600. A file
// that exists but is not writable is refused. A missing file starts from `seed` when one is given.
// Returns false with *reason when nothing was written.
bool update(const QString& path, QByteArrayView section, const Writes& writes, QString* reason,
            const QByteArray* seed = nullptr);

} // namespace IniFile
