// Renders the window's step panels, the network settings panel, the reset dialog and the whole designed
// canvas to PNG files, offscreen, so the window can be looked at without a display.
//   qb47ldx-screenshots [output folder]   (default: <build>/screenshots)

#include "UiRig.h"

#include "app/Cp932.h"
#include "ui/DialogPrompts.h"
#include "ui/TBitBtnWithColor.h"
#include "ui/TResetDialogForm.h"
#include "ui/UiLook.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPixmap>
#include <QTest>
#include <QTimer>
#include <cstdio>

namespace {

// Fails on a null pixmap or a failed write and reports that on stderr. Each written path goes to
// stdout, and main combines the results.
bool save(const QPixmap& pixmap, const QDir& dir, const QString& name)
{
    const QString path = dir.filePath(name);
    if (pixmap.isNull() || !pixmap.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// Looks the button up by object name. A name that matches nothing does nothing at all, so the next
// screenshot shows the window unchanged instead of raising an error.
void click(TMainForm& form, const char* name)
{
    if (auto* b = form.findChild<QAbstractButton*>(QLatin1String(name)))
        b->click();
}

// The step-2 panel as a device running program area 1 leaves it.
void fillStep2(DisplayModel& m)
{
    // Each entry pairs a device panel with the matching panel for the new file. Both are coloured
    // lime when their texts differ and button face when they match: Panel1 shows "V1.00 0401"
    // against "V1.10 0630", so it turns lime, while Panel2 has the same text twice and stays
    // button face.
    const struct
    {
        El device, fresh;
        const char *deviceText, *freshText;
    } pairs[] = {
        {El::Panel1, El::PanelNFW1, "QMB47 V1.00 0401", "QMB47 V1.10 0630"},
        {El::Panel2, El::PanelNFW2, "QMB47 V1.10 0630", "QMB47 V1.10 0630"},
        {El::Panel3, El::PanelNSH, "SSH 2.3", "SSH 2.3"},
        {El::Panel4, El::PanelNHT, "HTML 1.02", "HTML 1.05"},
    };
    for (const auto& p : pairs) {
        m.setCaption(p.device, Cp932::lit(p.deviceText));
        m.setCaption(p.fresh, Cp932::lit(p.freshText));
        // The comparison is done on the raw literals, before Cp932 conversion.
        const Colour c = qstrcmp(p.deviceText, p.freshText) != 0 ? Colours::clLime : Colours::clBtnFace;
        m.setColour(p.device, c);
        m.setColour(p.fresh, c);
    }
    m.setCaption(El::MsgLabel, Cp932::lit("FW2 + HTML を書き込みます"));
    // The buttons and panels are set the way step 2 has them: disconnect and load enabled, connect
    // disabled, step 1 hidden and step 2 shown.
    m.setEnabled(El::DisconnectButton, true);
    m.setEnabled(El::LoadButton, true);
    m.setEnabled(El::ConnectButton, false);
    m.setVisible(El::PanelStep1, false);
    m.setVisible(El::PanelStep2, true);
}

// Hides only step 2, so it relies on fillStep2 having already hidden step 1.
void fillStep3(DisplayModel& m)
{
    m.setCaption(El::MsgLabel, Cp932::lit("バージョンアップが完了しました。"));
    m.setCaption(El::Label4, Cp932::lit("ファーム書き換えが完了しました。"));
    m.setCaption(El::Label3, Cp932::lit("QMB47 V1.10 0630"));
    m.setVisible(El::PanelStep2, false);
    m.setVisible(El::PanelStep3, true);
}

// Every control of the designed canvas, the ones beyond the client area made visible.
QPixmap canvas(UiRig& rig)
{
    DisplayModel& m = rig.model;
    for (El e :
         {El::InputFileNameLabel, El::Area1Label, El::Area2Label, El::AreaSLabel, El::AreaLLabel,
          El::AreaHLabel, El::Ver1Label, El::Ver2Label, El::VerSLabel, El::VerLLabel, El::VerHLabel,
          El::Active1Label, El::Active2Label, El::Run1Label, El::Run2Label, El::AreaImage, El::ActiveList})
        m.setVisible(e, true);
    m.setTop(El::AreaImage, m[El::AreaImage].top);
    // Paints the whole area yellow, then the first 40 percent sky blue, with integer division
    // rounding down: a width of 250 gives 100.
    m.fillImage(0, m[El::AreaImage].width, Colours::clYellow);
    m.fillImage(0, m[El::AreaImage].width * 40 / 100, Colours::clSkyBlue);
    m.setSelected(El::ActiveList, 0);
    TMainForm& form = *rig.form;
    // The window is enlarged to the full designed canvas for the grab, so controls outside the
    // client area appear, and then set back to 400 by 240.
    form.setFixedSize(1313, 827);
    QPixmap pixmap = form.grab();
    form.setFixedSize(400, 240);
    return pixmap;
}

// Grabs the modal dialog that `open` brings up, then closes it with `close`.
template <typename D>
QPixmap grabModal(const std::function<void()>& open, const std::function<void(D*)>& close)
{
    // open() blocks inside the dialog's modal loop, so the timer has to be started before it is
    // called. Every 20 ms, from inside that loop, the timer checks for a visible active modal
    // widget of type D. When one appears it stops polling, waits 100 ms, grabs the dialog and
    // calls close, which ends the loop and lets open return.
    QPixmap pixmap;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll.stop();
        QTest::qWait(100); // laid out and painted
        pixmap = dialog->grab();
        close(dialog);
    });
    poll.start(20);
    open();
    return pixmap;
}

// A coloured button enabled and disabled, four times enlarged so the edge pixels can be seen.
QPixmap buttonLooks()
{
    QWidget w;
    w.setFixedSize(236, 44);
    QPalette pal = w.palette();
    w.setAutoFillBackground(true);
    // The buttons are 106 wide and 118 apart, so the enabled one starts at 6 and the disabled one
    // at 124, inside the 236-pixel width.
    int x = 6;
    for (bool enabled : {true, false}) {
        // Each button is parented to w and is deleted along with it.
        auto* b = new TBitBtnWithColor(&w);
        b->setGeometry(x, 6, 106, 32);
        b->setFont(UiLook::msPGothic(12));
        b->setCaption(QStringLiteral("転送開始"));
        b->setColor(QColor(0xC0, 0xC0, 0xC0));
        b->setEnabled(enabled);
        x += 118;
    }
    const QPixmap small = w.grab();
    // FastTransformation scales without smoothing, so each pixel becomes a sharp 4 by 4 block: 236
    // by 44 becomes 944 by 176.
    return small.scaled(small.size() * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

} // namespace

int main(int argc, char** argv)
{
    // Must be set before QApplication is constructed, because the platform plugin is chosen at
    // that point.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    UiLook::installJapanese(&app);
    QGuiApplication::setApplicationDisplayName(UiLook::programTitle());
    const QByteArray buildDir = qgetenv("QB47LDX_BUILD_DIR");
    const QStringList args = QCoreApplication::arguments();
    // The first argument is used if given; otherwise the images go into screenshots under
    // QB47LDX_BUILD_DIR, or under the current folder when that variable is empty.
    const QString out =
        args.size() > 1 ? args[1]
                        : QDir(buildDir.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(buildDir))
                              .filePath(QStringLiteral("screenshots"));
    QDir dir;
    if (!dir.mkpath(out)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(out));
        return 1;
    }
    dir.setPath(out);

    // Results are combined with &= so one failed image makes the exit code 1 while every later
    // image is still attempted.
    bool ok = true;
    {
        UiRig rig;
        rig.form->show();
        if (!QTest::qWaitForWindowExposed(rig.form.get()))
            return 1;
        ok &= save(rig.form->grab(), dir, QStringLiteral("step1.png"));
        // The image saved after this click is the network settings panel; the next click comes
        // before step 2 is filled.
        click(*rig.form, "BitBtnWithColor3");
        ok &= save(rig.form->grab(), dir, QStringLiteral("netset.png"));
        click(*rig.form, "BitBtnWithColor6");
        fillStep2(rig.model);
        ok &= save(rig.form->grab(), dir, QStringLiteral("step2.png"));
        fillStep3(rig.model);
        ok &= save(rig.form->grab(), dir, QStringLiteral("step3.png"));
    }
    {
        // A fresh rig is used because canvas() changes visibility and size, which would spoil
        // later images.
        UiRig rig;
        fillStep2(rig.model);
        ok &= save(canvas(rig), dir, QStringLiteral("canvas.png"));
    }
    {
        // A long address and user name, shown from their start.
        UiRig rig;
        rig.model.setText(El::CallAddrEdit, QStringLiteral("192.168.100.100:9000"));
        rig.model.setText(El::Edit1, QStringLiteral("administrator-of-site-b"));
        rig.form->show();
        if (!QTest::qWaitForWindowExposed(rig.form.get()))
            return 1;
        // Focus goes to the form itself rather than to either edit field.
        rig.form->setFocus();
        ok &= save(rig.form->grab(), dir, QStringLiteral("step1-long-address.png"));
    }
    {
        // The question when the program is ended during a load.
        UiRig rig;
        const QString file = rig.dir.filePath(QStringLiteral("FILE3.A02"));
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(100000, 'x')) != 100000)
            return 1;
        f.close();
        // The scripted file answer makes Select pick this 100000-byte file, and the Connect,
        // Select and Load clicks leave the controller in the middle of a load. confirmQuit's
        // message box is then grabbed and dismissed with Escape.
        rig.prompts.fileAnswer = file;
        rig.form->show();
        if (!QTest::qWaitForWindowExposed(rig.form.get()))
            return 1;
        rig.controller->ConnectButtonClick();
        rig.controller->SelectButtonClick();
        rig.controller->LoadButtonClick();
        fillStep2(rig.model);
        ok &= save(grabModal<QMessageBox>([&] { rig.form->confirmQuit(); },
                                          [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }),
                   dir, QStringLiteral("quit-question.png"));
    }
    {
        // Qt's own file dialog, in Japanese.
        DialogPrompts prompts;
        ok &= save(
            grabModal<QFileDialog>(
                [&] { prompts.chooseLoadFile(QStringLiteral("ロードファイル|*.*01;*.*02;*.*0S;*.*0H")); },
                [](QFileDialog* d) { d->reject(); }),
            dir, QStringLiteral("file-dialog.png"));
        ok &= save(buttonLooks(), dir, QStringLiteral("button-enabled-disabled-x4.png"));
    }
    {
        // The reset dialog is shown as an ordinary window and grabbed directly, without a modal
        // loop.
        TResetDialogForm reset;
        reset.show();
        if (!QTest::qWaitForWindowExposed(&reset))
            return 1;
        ok &= save(reset.grab(), dir, QStringLiteral("reset.png"));
    }
    // Returns 1 if any image failed and 0 only when every save succeeded.
    return ok ? 0 : 1;
}
