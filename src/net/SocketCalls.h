#pragma once

#include <sys/socket.h>
#include <sys/types.h>

// The system calls under TAsyncSocket, in one table so that a test can make any of them fail the way
// the system does (-1 with errno set). Plain function pointers: a call through the table costs what a
// call through the dynamic linker's own table does, and nothing is allocated.
struct SocketCalls
{
    int (*socket)(int domain, int type, int protocol);
    int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t len);
    int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* len);
    int (*bind)(int fd, const sockaddr* addr, socklen_t len);
    int (*getsockname)(int fd, sockaddr* addr, socklen_t* len);
    int (*connect)(int fd, const sockaddr* addr, socklen_t len);
    ssize_t (*send)(int fd, const void* data, size_t len, int flags);
    ssize_t (*recv)(int fd, void* buffer, size_t len, int flags);
    ssize_t (*recvfrom)(int fd, void* buffer, size_t len, int flags, sockaddr* from, socklen_t* fromLen);
    // Bytes waiting to be read (FIONREAD).
    int (*waitingBytes)(int fd, int* count);
    int (*shutdown)(int fd, int how);
    int (*close)(int fd);

    // The system's own calls.
    static const SocketCalls& system();
};
