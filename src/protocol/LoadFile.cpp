#include "protocol/LoadFile.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr std::int64_t kBufferSize = 64 * 1024;
}

LoadFile::~LoadFile()
{
    release();
}

bool LoadFile::open(const QString& path, QString* reason)
{
    release();
    const QByteArray native = QFile::encodeName(path);
    int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (reason)
            *reason = QString::fromLocal8Bit(std::strerror(errno));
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
    if (::flock(fd, (m_shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        if (reason)
            *reason = QStringLiteral("held by another program");
        ::close(fd);
        return false;
    }
    // Regular files ignore O_NONBLOCK for reads; clear it anyway so reads are plain.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_fd = fd;
    m_size = static_cast<std::int64_t>(st.st_size);
    m_buffer.resize(kBufferSize);
    m_bufPos = m_bufLen = 0;
    return true;
}

void LoadFile::release()
{
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
    m_fd = -1;
    m_size = 0;
    m_bufPos = m_bufLen = 0;
}

std::int64_t LoadFile::read(char* out, std::int64_t max)
{
    if (m_fd < 0)
        return -1;
    std::int64_t done = 0;
    while (done < max) {
        if (m_bufPos == m_bufLen) {
            ssize_t got;
            do {
                got = ::read(m_fd, m_buffer.data(), static_cast<size_t>(kBufferSize));
            } while (got < 0 && errno == EINTR);
            if (got < 0)
                return -1;
            if (got == 0)
                break;
            m_bufPos = 0;
            m_bufLen = got;
        }
        std::int64_t take = std::min(max - done, m_bufLen - m_bufPos);
        std::memcpy(out + done, m_buffer.constData() + m_bufPos, static_cast<size_t>(take));
        m_bufPos += take;
        done += take;
    }
    return done;
}
