#pragma once

#include <QString>
#include <optional>

// Which event loop a program runs: epoll (the default: a turn costs what is ready, not every socket
// held) or Qt's own dispatcher. Chosen before the application object exists, so read from argv.
enum class EventLoopKind
{
    Epoll,
    Qt,
};

namespace EventLoopChoice {
// The value of "--event-loop KIND" or "--event-loop=KIND" in argv; epoll when absent. nullopt for a
// value that is neither "epoll" nor "qt" (the caller's option parser reports it).
std::optional<EventLoopKind> fromArguments(int argc, char** argv);
std::optional<EventLoopKind> fromText(const QString& text);
// Installs the chosen dispatcher; call before QCoreApplication is constructed.
void install(EventLoopKind kind);
} // namespace EventLoopChoice
