/*
 * Fills the call table with the system's own functions, wrapping the FIONREAD ioctl so it fits the
 * table's two-argument shape.
 */
#include "net/SocketCalls.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int waitingBytes(int fd, int* count)
{
    return ::ioctl(fd, FIONREAD, count);
}

// Built at compile time, so system() returns one shared table without any allocation.
constexpr SocketCalls kSystem{
    .socket = ::socket,
    .setsockopt = ::setsockopt,
    .getsockopt = ::getsockopt,
    .bind = ::bind,
    .getsockname = ::getsockname,
    .connect = ::connect,
    .send = ::send,
    .recv = ::recv,
    .recvfrom = ::recvfrom,
    .waitingBytes = waitingBytes,
    .shutdown = ::shutdown,
    .close = ::close,
};

} // namespace

const SocketCalls& SocketCalls::system()
{
    return kSystem;
}
