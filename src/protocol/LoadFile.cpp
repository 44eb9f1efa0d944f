/*
 * Guards a load file against change while it is sent, by two routes. ImageSnapshot::prepare()
 * opens and hashes the original once and keeps it open. The private copy in the temporary folder
 * is made on the first copy() or descriptor() call, from that held descriptor, and is kept only if
 * its length and SHA-256 match what prepare() saw. LoadFile reads, through a buffer, either a file
 * it opens and flocks itself or a snapshot's copy, against a size fixed by open() or restart();
 * verifyUnchanged() then compares stat identities to catch rewrites, truncations and replacements.
 */
#include "protocol/LoadFile.h"

#include "app/SafeFile.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Buffer for a file the session holds itself, large enough that fill() covers many frames per
// system call.
constexpr std::int64_t kBufferSize = 64 * 1024;
// A snapshot is read from the page cache by many sessions at once (a fleet holds one per device): a
// small buffer keeps a thousand sessions' memory low and still takes sixteen frames per read.
constexpr std::int64_t kSnapshotBufferSize = 8 * 1024;
// Chunk size for hashing in prepare() and for hashing and copying in makeCopy().
constexpr std::size_t kCopyChunk = 1024 * 1024;

// Times are folded into nanoseconds as seconds × 1,000,000,000 plus nanoseconds. For example, 2 s
// and 5 ns give 2,000,000,005, so a change in either part changes the identity.
FileIdentity identityOf(const struct stat& st)
{
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::int64_t>(st.st_size);
    id.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctimeNs = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

QString systemError()
{
    // Reads errno, so it must be called straight after the failing call, before anything else can
    // overwrite errno.
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Retries only a pread interrupted by a signal (EINTR). The count it returns can be shorter than
// want, so callers loop and advance their own offset.
ssize_t preadFull(int fd, char* out, std::size_t want, std::int64_t offset)
{
    ssize_t got;
    do {
        got = ::pread(fd, out, want, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got;
}

} // namespace

bool FileIdentity::ofDescriptor(int fd, FileIdentity* out)
{
    struct stat st
    {
    };
    // out is written only on success. On failure it keeps whatever the caller had in it.
    if (::fstat(fd, &st) != 0)
        return false;
    *out = identityOf(st);
    return true;
}

bool FileIdentity::ofPath(const QString& path, FileIdentity* out)
{
    struct stat st
    {
    };
    // stat() follows symbolic links, so the identity is that of the file the path finally resolves
    // to.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    *out = identityOf(st);
    return true;
}

// ---------------------------------------------------------------------------------------------------

ImageSnapshot::~ImageSnapshot()
{
    // Each descriptor is closed only if still held. copy() sets both fields to -1 when it closes
    // them, so nothing is closed twice.
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_sourceFd >= 0)
        ::close(m_sourceFd);
}

std::shared_ptr<ImageSnapshot> ImageSnapshot::prepare(const QString& path, const QString& tempDir,
                                                      QString* reason)
{
    auto fail = [reason](const QString& why) {
        if (reason)
            *reason = why;
        return std::shared_ptr<ImageSnapshot>();
    };
    // Stat before open: a FIFO, a folder or a device is named as what it is, and never opened.
    if (const std::optional<QString> kind = SafeFile::notRegular(path))
        return fail(*kind);
    // Built with new because the constructor is private and std::make_shared cannot reach it.
    std::shared_ptr<ImageSnapshot> snap(new ImageSnapshot);
    snap->m_path = path;
    snap->m_tempDir = tempDir;
    // The path could be swapped for a FIFO between the check above and this open. O_NONBLOCK keeps
    // the open from stalling, and the fstat below checks the descriptor itself.
    snap->m_sourceFd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (snap->m_sourceFd < 0)
        return fail(systemError());
    struct stat st
    {
    };
    if (::fstat(snap->m_sourceFd, &st) != 0)
        return fail(systemError());
    if (!S_ISREG(st.st_mode))
        return fail(QStringLiteral("is not a regular file"));
    // The identity at open. After the read it is compared with both the descriptor's and the
    // path's identity.
    const FileIdentity before = identityOf(st);
    Sha256 hash;
    std::vector<char> chunk(kCopyChunk);
    std::int64_t read = 0;
    // Reads from offset read until end of file, and stops early once more bytes than the fixed
    // size have come. Example: size 100 but the file now holds 150 bytes; the first 1 MiB pread
    // returns 150, read becomes 150 > 100, the loop breaks, and read != before.size fails below.
    for (;;) {
        const ssize_t got = preadFull(snap->m_sourceFd, chunk.data(), chunk.size(), read);
        if (got < 0)
            return fail(systemError());
        if (got == 0)
            break;
        hash.addData(QByteArrayView(chunk.data(), got));
        read += got;
        if (read > before.size)
            break; // grew while being read: refused below
    }
    FileIdentity after, named;
    // after catches an in-place rewrite of the held file (size or times), named catches a rename
    // that put another file at the path, and the count catches a short or long read.
    if (!FileIdentity::ofDescriptor(snap->m_sourceFd, &after) || !FileIdentity::ofPath(path, &named) ||
        after != before || named != before || read != before.size)
        return fail(QStringLiteral("the file changed while it was being read"));
    // m_sourceFd stays open. makeCopy() later copies from it and checks it against m_source.
    snap->m_size = read;
    snap->m_sha256 = hash.result();
    snap->m_source = before;
    return snap;
}

std::shared_ptr<const ImageSnapshot> ImageSnapshot::take(const QString& path, const QString& tempDir,
                                                         QString* reason)
{
    std::shared_ptr<ImageSnapshot> snap = prepare(path, tempDir, reason);
    if (!snap || !snap->copy(reason))
        return {};
    return snap;
}

int ImageSnapshot::descriptor() const
{
    // Triggers the one-time copy and discards its reason. A failed copy leaves m_fd at -1, which
    // is what the caller gets.
    copy();
    return m_fd;
}

bool ImageSnapshot::copy(QString* reason) const
{
    // Only the first call does the work. Later calls just report the stored outcome, so every
    // session sees the same failure text.
    if (!m_tried) {
        m_tried = true;
        QString why;
        if (!makeCopy(&why)) {
            m_failure = why;
            // A partially written copy is closed so that m_fd < 0 alone means there is no copy.
            if (m_fd >= 0)
                ::close(std::exchange(m_fd, -1));
        }
        // The original is no longer needed: the copy holds its bytes, or there will be none.
        ::close(std::exchange(m_sourceFd, -1));
        // Runs inside the first attempt only, after the source is closed and the outcome stored.
        if (m_observer)
            m_observer(*this);
    }
    if (m_fd < 0 && reason)
        *reason = m_failure;
    return m_fd >= 0;
}

bool ImageSnapshot::makeCopy(QString* reason) const
{
    const QByteArray dir = QFile::encodeName(m_tempDir);
    // Wraps the low-level cause with the path, size and folder.
    auto noCopy = [&](const QString& why) {
        *reason = QStringLiteral("cannot make a private copy of %1 (%2 bytes) in %3: %4; TMPDIR names "
                                 "another folder")
                      .arg(m_path)
                      .arg(m_size)
                      .arg(m_tempDir, why);
        return false;
    };
    FileIdentity now;
    // Re-checks the held original against the identity recorded by prepare(), so bytes changed in
    // the meantime are refused before anything is copied.
    if (m_sourceFd < 0 || !FileIdentity::ofDescriptor(m_sourceFd, &now) || now != m_source) {
        *reason = QStringLiteral("%1 changed after the run read it").arg(m_path);
        return false;
    }
    // O_TMPFILE makes an unnamed file in the folder that disappears when the descriptor is closed.
    // The mode 0600 limits it to the owner should it ever be linked.
    m_fd = ::open(dir.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        // File systems without O_TMPFILE: a named file, unlinked at once.
        QByteArray name = dir + "/.qb47ldx-image.XXXXXX";
        // mkostemp replaces the XXXXXX in name with a unique suffix; the unlink right after leaves
        // only the descriptor.
        m_fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (m_fd < 0)
            return noCopy(systemError());
        ::unlink(name.constData());
    }
    // A reflink shares the blocks: instant, and it takes no room.
    m_reflinked = m_size > 0 && ::ioctl(m_fd, FICLONE, m_sourceFd) == 0;
    if (!m_reflinked) {
        struct statvfs vfs
        {
        };
        // Space is checked only when blocks are not shared. If fstatvfs itself fails, the copy
        // goes ahead unchecked.
        if (::fstatvfs(m_fd, &vfs) == 0) {
            // Bytes available to unprivileged users: f_bavail blocks × f_frsize. For example, 1000
            // blocks of 4096 bytes give 4,096,000 bytes, too few for a 5,000,000-byte image.
            const std::int64_t free = std::int64_t(vfs.f_bavail) * std::int64_t(vfs.f_frsize);
            if (free < m_size)
                return noCopy(QStringLiteral("%1 bytes free").arg(free));
        }
    }
    Sha256 hash;
    std::vector<char> chunk(kCopyChunk);
    std::int64_t done = 0;
    for (;;) {
        // Through a reflink the copy's own bytes are hashed; otherwise the original's as they are copied.
        const int from = m_reflinked ? m_fd : m_sourceFd;
        const ssize_t got = preadFull(from, chunk.data(), chunk.size(), done);
        if (got < 0)
            return noCopy(systemError());
        if (got == 0)
            break;
        hash.addData(QByteArrayView(chunk.data(), got));
        if (!m_reflinked) {
            // Loops over short writes at the matching offset. A write of 0 bytes is reported as no
            // space left (ENOSPC).
            for (ssize_t put = 0; put < got;) {
                ssize_t w;
                do {
                    w = ::pwrite(m_fd, chunk.data() + put, std::size_t(got - put), off_t(done + put));
                } while (w < 0 && errno == EINTR);
                if (w <= 0)
                    return noCopy(w < 0 ? systemError() : QString::fromLocal8Bit(std::strerror(ENOSPC)));
                put += w;
            }
        }
        done += got;
        // Stops once the copy passes the expected size; the done != m_size check then refuses it.
        if (done > m_size)
            break;
    }
    // The copy is kept only with the same length, the same SHA-256 as prepare() computed, and an
    // original whose identity is still unchanged.
    if (done != m_size || hash.result() != m_sha256 || !FileIdentity::ofDescriptor(m_sourceFd, &now) ||
        now != m_source) {
        *reason = QStringLiteral("%1 changed after the run read it").arg(m_path);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------

LoadFile::~LoadFile()
{
    release();
}

bool LoadFile::open(const QString& path, QString* reason)
{
    // Any previous file is unlocked and closed first, so a failure below leaves nothing held.
    release();
    const QByteArray native = QFile::encodeName(path);
    // Non-blocking: a FIFO or a device must not stall the event thread on open.
    int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (reason)
            *reason = systemError();
        return false;
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (reason)
            *reason = QStringLiteral("not a regular file");
        ::close(fd);
        return false;
    }
    // LOCK_NB makes a conflicting holder fail the open at once instead of blocking. With
    // setShared(true) a shared lock is taken, which other shared holders can also take.
    if (::flock(fd, (m_shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        if (reason)
            *reason = QStringLiteral("held by another program");
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_path = path;
    m_buffer.resize(kBufferSize);
    // The size fixed here bounds every fill() until restart() fixes it afresh.
    m_identity = identityOf(st);
    rewind();
    return true;
}

void LoadFile::openSnapshot(std::shared_ptr<const ImageSnapshot> snapshot)
{
    release();
    m_snapshot = std::move(snapshot);
    // descriptor() may make the copy now. If the copy cannot be made, m_fd is -1, so isOpen() is
    // false and read() returns -1.
    m_fd = m_snapshot->descriptor();
    m_path = m_snapshot->path();
    // Replacing the array releases the memory of the 64 KiB buffer that resizing down would keep.
    if (m_buffer.capacity() > kSnapshotBufferSize)
        m_buffer = QByteArray(); // not the larger buffer of a file held before
    m_buffer.resize(kSnapshotBufferSize);
    // Only the size matters for a snapshot. verifyUnchanged() returns before comparing the other
    // fields.
    m_identity = FileIdentity{};
    m_identity.size = m_snapshot->size();
    rewind();
}

void LoadFile::release()
{
    // A snapshot's descriptor belongs to the snapshot and carries no lock, so only a descriptor
    // this object opened is unlocked and closed.
    if (m_fd >= 0 && !m_snapshot) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
    m_snapshot.reset();
    m_fd = -1;
    m_identity = FileIdentity{};
    m_offset = m_fileOff = 0;
    m_bufPos = m_bufLen = 0;
}

bool LoadFile::restart(QString* reason)
{
    if (m_fd < 0)
        return false;
    // For its own file, restart() re-reads size and times, pinning the new transfer to the file as
    // it is now. A snapshot keeps its size.
    if (!m_snapshot && !FileIdentity::ofDescriptor(m_fd, &m_identity)) {
        if (reason)
            *reason = systemError();
        return false;
    }
    rewind();
    return true;
}

// Back to the file's first byte, with nothing read and nothing hashed.
void LoadFile::rewind()
{
    m_offset = m_fileOff = 0;
    m_bufPos = m_bufLen = 0;
    m_error = ReadError::None;
    // Resetting the hash makes sha256() cover only bytes read since this start.
    m_hash.reset();
}

bool LoadFile::pathStillNamesHeldFile() const
{
    if (m_fd < 0)
        return false;
    // A snapshot's copy has no path that could be removed or replaced, so it counts as still
    // named.
    if (m_snapshot)
        return true;
    FileIdentity held, named;
    // Only device and inode are compared, so an in-place edit still counts as the same file here.
    // verifyUnchanged() checks for such edits.
    return FileIdentity::ofDescriptor(m_fd, &held) && FileIdentity::ofPath(m_path, &named) &&
           held.device == named.device && held.inode == named.inode;
}

bool LoadFile::fill()
{
    // Reads are capped at the fixed size, so the buffer never takes bytes beyond it.
    const std::int64_t remaining = m_identity.size - m_fileOff;
    if (remaining <= 0) {
        if (m_snapshot)
            return false;
        // At the fixed end: anything more means the file grew during the transfer.
        char probe = 0;
        const ssize_t got = preadFull(m_fd, &probe, 1, m_fileOff);
        if (got != 0)
            m_error = got < 0 ? ReadError::System : ReadError::Grew;
        return false;
    }
    // Example: a 70,000-byte file with a 65,536-byte buffer fills 65,536 bytes, then 4,464, then
    // finds nothing remaining and probes for growth.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(m_buffer.size(), remaining));
    const ssize_t got = preadFull(m_fd, m_buffer.data(), want, m_fileOff);
    if (got <= 0) {
        // A zero-byte read while bytes should remain means the file was truncated.
        m_error = got < 0 ? ReadError::System : ReadError::Shrunk;
        return false;
    }
    // A snapshot's bytes are not hashed again; its hash is known from prepare().
    if (!m_snapshot)
        m_hash.addData(QByteArrayView(m_buffer.constData(), got));
    m_fileOff += got;
    m_bufPos = 0;
    m_bufLen = got;
    return true;
}

std::int64_t LoadFile::read(char* out, std::int64_t max)
{
    // Once an error is set, every read() returns -1 until restart() clears it.
    if (m_fd < 0 || m_error != ReadError::None)
        return -1;
    std::int64_t done = 0;
    while (done < max) {
        // A refill happens only when the buffer is drained. false with no error is the clean end,
        // and the bytes copied so far are still returned.
        if (m_bufPos == m_bufLen && !fill()) {
            if (m_error != ReadError::None)
                return -1;
            break;
        }
        const std::int64_t take = std::min(max - done, m_bufLen - m_bufPos);
        std::memcpy(out + done, m_buffer.constData() + m_bufPos, static_cast<std::size_t>(take));
        m_bufPos += take;
        done += take;
    }
    // m_offset counts bytes handed to the caller, which can be fewer than m_fileOff, the bytes
    // already taken into the buffer.
    m_offset += done;
    return done;
}

bool LoadFile::verifyUnchanged(QString* reason) const
{
    auto fail = [reason](const char* why) {
        if (reason)
            *reason = QString::fromLatin1(why);
        return false;
    };
    if (m_fd < 0)
        return fail("the file is not held");
    if (m_error == ReadError::Shrunk)
        return fail("the file became shorter while it was being sent");
    if (m_error == ReadError::Grew)
        return fail("the file grew while it was being sent");
    // The caller must have consumed every byte, not only had them buffered.
    if (m_offset != m_identity.size)
        return fail("not every byte of the file was read");
    if (m_snapshot)
        return true;
    FileIdentity now, named;
    // Compares all five identity fields, so a rewrite that keeps the size still fails on its
    // times.
    if (!FileIdentity::ofDescriptor(m_fd, &now) || now != m_identity)
        return fail("the file was changed while it was being sent");
    if (!FileIdentity::ofPath(m_path, &named) || named.device != now.device || named.inode != now.inode)
        return fail("the file was removed or replaced while it was being sent");
    return true;
}

QByteArray LoadFile::sha256() const
{
    // A snapshot's hash is returned only after the whole file has been read, and is empty before
    // then. For a file of its own, the running hash covers every byte fill() has taken from the
    // file.
    if (m_snapshot)
        return m_offset == m_identity.size ? m_snapshot->sha256() : QByteArray();
    return m_hash.result();
}
