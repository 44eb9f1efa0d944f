#pragma once

#include <QString>
#include <cstdint>

// The open files a run needs, and the soft limit raised to cover them. Many systems start programs
// with 1,024 open files allowed; a large fleet needs more, and a run that finds out by failing to open
// a socket has already touched the devices before it.
namespace FileLimit {

// Descriptors the process holds besides the devices' own (standard streams, the event loop, the
// images of the run, the name server query of a resolver).
constexpr std::uint64_t kReserve = 64;

// Open files for `parallel` devices at once: the utility and the load connection each, and the name
// server's socket where devices are named by host name.
std::uint64_t needed(int parallel, bool hostNames);

// Raises the soft limit to `need` when it is lower. False with a text naming the need and the hard
// limit when the hard limit is lower than the need (or the raise fails); nothing is changed then.
bool ensure(std::uint64_t need, QString* error);

} // namespace FileLimit
