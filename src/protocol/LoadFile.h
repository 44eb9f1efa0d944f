#pragma once

#include "protocol/Sha256.h"
#include <QByteArray>

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

// What identifies one version of a file: a rewrite, a truncation or a replacement by rename changes at
// least one of these.
struct FileIdentity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;

    bool operator==(const FileIdentity&) const = default;
    static bool ofDescriptor(int fd, FileIdentity* out);
    static bool ofPath(const QString& path, FileIdentity* out);
};

// A private copy of a load file: every session of a run that reads it sends the same bytes, whatever
// happens to the original meanwhile. The file is read once when the snapshot is prepared (its size and
// SHA-256 are known from then on) and held open; the copy is made when a session first needs it, from
// the file held, and must have exactly those bytes, so a run copies only the images its devices use.
// The copy is a reflink where the folder's file system offers one, else a copy after a check that the
// folder has room for it.
class ImageSnapshot
{
public:
    ~ImageSnapshot();
    ImageSnapshot(const ImageSnapshot&) = delete;
    ImageSnapshot& operator=(const ImageSnapshot&) = delete;

    // Reads `path` for its size and SHA-256 and holds it; nothing is copied yet. Fails when the path is
    // not a regular file (never opened then, so a FIFO cannot block) or changes while it is read.
    static std::shared_ptr<ImageSnapshot> prepare(const QString& path, const QString& tempDir,
                                                  QString* reason);
    // Prepares and copies at once.
    static std::shared_ptr<const ImageSnapshot> take(const QString& path, const QString& tempDir,
                                                     QString* reason);

    // Makes the copy unless it is made; the first failure stays (every later need gets the same
    // reason). False with the reason when there is no copy.
    bool copy(QString* reason = nullptr) const;
    bool copied() const { return m_fd >= 0; }
    bool reflinked() const { return m_reflinked; }
    // Called once, after the first copy attempt, whatever its outcome.
    void setCopyObserver(std::function<void(const ImageSnapshot&)> observer)
    {
        m_observer = std::move(observer);
    }
    const QString& failure() const { return m_failure; }

    const QString& path() const { return m_path; }
    const QString& tempDir() const { return m_tempDir; }
    // The copy's descriptor, made now when it is not made yet; -1 when it cannot be made.
    int descriptor() const;
    std::int64_t size() const { return m_size; }
    const QByteArray& sha256() const { return m_sha256; } // raw 32 bytes
    // The original as it was when it was read.
    const FileIdentity& sourceIdentity() const { return m_source; }

private:
    ImageSnapshot() = default;
    bool makeCopy(QString* reason) const;

    QString m_path;
    QString m_tempDir;
    std::int64_t m_size = 0;
    QByteArray m_sha256;
    FileIdentity m_source;
    std::function<void(const ImageSnapshot&)> m_observer;
    // The copy is made on first use by sessions that hold the snapshot as const.
    mutable int m_sourceFd = -1; // the original, held until the copy is made
    mutable int m_fd = -1;
    mutable bool m_tried = false;
    mutable bool m_reflinked = false;
    mutable QString m_failure;
};

// The load file held open while it is the current load file. Opened read-only with an exclusive
// advisory lock (flock), so a second holder - our own session included - cannot open it meanwhile.
// Read front to back; never read whole into memory, never written.
//
// A transfer is pinned to the file as it stood at its start (restart()): a read that comes up short of
// that size or finds bytes beyond it fails, and verifyUnchanged() tells whether the file was rewritten,
// truncated or replaced since. The SHA-256 of every byte read is kept.
class LoadFile
{
public:
    enum class ReadError
    {
        None,
        System, // the read itself failed
        Shrunk, // the file ended before the size fixed at the start
        Grew,   // bytes beyond the size fixed at the start
    };

    LoadFile() = default;
    ~LoadFile();
    LoadFile(const LoadFile&) = delete;
    LoadFile& operator=(const LoadFile&) = delete;

    bool open(const QString& path, QString* reason);
    // Reads a run's snapshot instead of a file of its own (no lock: nobody can change it).
    void openSnapshot(std::shared_ptr<const ImageSnapshot> snapshot);
    // A shared lock lets other shared holders read the file too; an exclusive holder still shuts them out.
    void setShared(bool shared) { m_shared = shared; }
    void release();
    bool isOpen() const { return m_fd >= 0; }
    bool isSnapshot() const { return m_snapshot != nullptr; }
    const QString& path() const { return m_path; }

    // Fixes the identity and size afresh and rewinds: the start of a transfer. False when the file can
    // no longer be examined.
    bool restart(QString* reason);
    // Whether the path still names the file held (not removed or replaced by another since it was opened).
    bool pathStillNamesHeldFile() const;

    std::int64_t size() const { return m_identity.size; }
    std::int64_t bytesRead() const { return m_offset; }
    // Reads up to `max` bytes in file order. Returns the count (0 at the fixed end) or -1 on an error,
    // which lastError() names.
    std::int64_t read(char* out, std::int64_t max);
    ReadError lastError() const { return m_error; }

    // At the end of a transfer: every byte up to the fixed size read, and the file (and its name) still
    // the one fixed at the start. Otherwise false with the reason.
    bool verifyUnchanged(QString* reason) const;
    // SHA-256 (raw 32 bytes) of the bytes read since the start; complete once the whole file is read.
    QByteArray sha256() const;

private:
    bool fill();
    void rewind();

    int m_fd = -1;
    bool m_shared = false;
    QString m_path;
    std::shared_ptr<const ImageSnapshot> m_snapshot;
    FileIdentity m_identity;
    std::int64_t m_offset = 0;  // bytes handed out since the start
    std::int64_t m_fileOff = 0; // bytes taken from the file into the buffer
    ReadError m_error = ReadError::None;
    Sha256 m_hash;
    // Reads go through a modest buffer so a 512-byte frame does not cost a system call each.
    QByteArray m_buffer;
    std::int64_t m_bufPos = 0;
    std::int64_t m_bufLen = 0;
};
