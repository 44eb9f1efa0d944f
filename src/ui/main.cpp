// qb47ldx: the window program. No command-line arguments are read; where the settings file lies is
// Settings::place (beside the program, or the configuration folders when it is installed).

#include "app/ProcessSignals.h"
#include "app/Settings.h"
#include "net/TAsyncSocket.h"
#include "net/TDnsQuery.h"
#include "protocol/DisplayModel.h"
#include "protocol/SessionController.h"
#include "ui/DialogPrompts.h"
#include "ui/TMainForm.h"
#include "ui/TResetDialogForm.h"
#include "ui/UiLook.h"

#include <QApplication>
#include <QDir>

#include <sys/prctl.h>

int main(int argc, char** argv)
{
    ::prctl(PR_SET_DUMPABLE, 0); // the password typed in stays out of core dumps
    ProcessSignals::ignoreWriteSignals();
    QApplication app(argc, argv);
    // The toolkit's own texts in Japanese, and its windows titled with the program's name.
    UiLook::installJapanese(&app);
    QGuiApplication::setApplicationDisplayName(UiLook::programTitle());

    // The main window and everything it owns for the whole run.
    DisplayModel model;
    TAsyncSocket utySocket;
    TAsyncSocket debootClient;
    TDnsQuery dnsQry;
    DialogPrompts prompts;
    SessionController controller(model, utySocket, debootClient, dnsQry, prompts);
    TMainForm form(model, controller);
    prompts.setOwner(&form);
    // A file that cannot be read is reported once the window runs, from the session's error box.
    controller.FormCreate(Settings::load(Settings::place(QCoreApplication::applicationFilePath())),
                          QDir::currentPath());

    // Created hidden at start and reused for every CPU reset.
    TResetDialogForm resetDialog(&form);
    prompts.setResetDialog(&resetDialog);

    form.show(); // FormShow runs as the window is shown
    return app.exec();
}
