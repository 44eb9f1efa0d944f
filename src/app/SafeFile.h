#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Files the programs write for the operator, and the checks made before a file is opened by name.
namespace SafeFile {

// What the path names when it is not a regular file, as the end of a sentence ("is a FIFO", "is a
// folder", "is a device", "is a socket"); nothing for a regular file or a path that does not exist.
// Stat only: a FIFO or a device in the file's place is never opened, so nothing can block here.
std::optional<QString> notRegular(const QString& path);

// Whether the path exists (a dangling symbolic link does not).
bool exists(const QString& path);

// Writes all of `bytes` to `fd`; false with errno set when the system refused some of them.
bool writeAll(int fd, const QByteArray& bytes);

// Replaces the file at `path` whole with `bytes`: a temporary file beside it is written, synced and
// closed, each step checked, and only then renamed over it. On any failure the old file stays as it
// was and the temporary file is removed; *reason names the file and the system's error. A new file
// gets 0666 less the umask, a replaced one keeps its mode. A path that is not a regular file is
// refused.
bool replace(const QString& path, const QByteArray& bytes, QString* reason);

} // namespace SafeFile
