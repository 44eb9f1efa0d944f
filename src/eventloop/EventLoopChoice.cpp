/*
 * Reads the event-loop choice from argv before the application object exists, and installs the
 * epoll dispatcher when it is chosen; the Qt choice leaves Qt's default dispatcher in place.
 */
#include "eventloop/EventLoopChoice.h"

#include "eventloop/EpollEventDispatcher.h"

#include <QCoreApplication>
#include <cstring>

namespace EventLoopChoice {

std::optional<EventLoopKind> fromText(const QString& text)
{
    if (text == QLatin1String("epoll"))
        return EventLoopKind::Epoll;
    if (text == QLatin1String("qt"))
        return EventLoopKind::Qt;
    return std::nullopt;
}

std::optional<EventLoopKind> fromArguments(int argc, char** argv)
{
    constexpr const char* kOption = "--event-loop";
    const std::size_t length = std::strlen(kOption);
    std::optional<EventLoopKind> kind = EventLoopKind::Epoll;
    // Each later occurrence overrides the earlier one, so a bad value followed by a good one ends
    // valid; "--event-loop" as the last argument, or a longer word such as "--event-loopx",
    // changes nothing.
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--") == 0)
            break;
        if (std::strncmp(a, kOption, length) != 0)
            continue;
        if (a[length] == '=')
            kind = fromText(QString::fromLocal8Bit(a + length + 1));
        else if (a[length] == '\0' && i + 1 < argc)
            kind = fromText(QString::fromLocal8Bit(argv[++i]));
    }
    return kind;
}

void install(EventLoopKind kind)
{
    if (kind == EventLoopKind::Epoll)
        QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
}

} // namespace EventLoopChoice
