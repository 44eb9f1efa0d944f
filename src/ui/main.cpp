// qb47ldx: the window program. No command-line arguments or environment variables are read; the
// settings file lies beside the program, or in the user's configuration folder when the program is
// installed where the user cannot write.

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
#include <QStandardPaths>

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
    controller.FormCreate(
        Settings::settingsLocation(QCoreApplication::applicationFilePath(),
                                   QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)),
        QDir::currentPath());

    // Created hidden at start and reused for every CPU reset.
    TResetDialogForm resetDialog(&form);
    prompts.setResetDialog(&resetDialog);

    form.show(); // FormShow runs as the window is shown
    return app.exec();
}
