#pragma once

#include <QString>
#include <optional>

// The modal things the session needs from the operator. The window answers with real dialogs; tests
// and the command-line tool answer with scripted values.
class OperatorPrompts
{
public:
    virtual ~OperatorPrompts() = default;

    // The file-open dialog with the given filter; nullopt when the operator cancels.
    virtual std::optional<QString> chooseLoadFile(const QString& filter) = 0;
    // The CPU-reset confirmation (ShowForm): 1 for OK, 2 for cancel or the close box.
    virtual int confirmCpuReset() = 0;
    // The error box. The session never calls it from inside a socket handler; it queues the text and
    // calls this once the handler has returned.
    virtual void showError(const QString& text) = 0;
};
