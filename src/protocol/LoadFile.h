#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

// The load file held open while it is the current load file. Opened read-only with an exclusive
// advisory lock (flock), so a second holder - our own session included - cannot open it meanwhile.
// Read front to back; never read whole into memory, never written.
class LoadFile
{
public:
    LoadFile() = default;
    ~LoadFile();
    LoadFile(const LoadFile&) = delete;
    LoadFile& operator=(const LoadFile&) = delete;

    bool open(const QString& path, QString* reason);
    // A shared lock lets other shared holders read the file too; an exclusive holder still shuts them out.
    void setShared(bool shared) { m_shared = shared; }
    void release();
    bool isOpen() const { return m_fd >= 0; }
    std::int64_t size() const { return m_size; }
    // Reads up to `max` bytes in file order. Returns the count (0 at the end) or -1 on a read error.
    std::int64_t read(char* out, std::int64_t max);

private:
    int m_fd = -1;
    bool m_shared = false;
    std::int64_t m_size = 0;
    // Reads go through a modest buffer so a 512-byte frame does not cost a system call each.
    QByteArray m_buffer;
    std::int64_t m_bufPos = 0;
    std::int64_t m_bufLen = 0;
};
