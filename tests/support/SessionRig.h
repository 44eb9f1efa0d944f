#pragma once

#include "FakeSocket.h"
#include "app/Cp932.h"
#include "protocol/Codecs.h"
#include "protocol/DisplayModel.h"
#include "protocol/SessionController.h"

#include <QFile>
#include <QTemporaryDir>
#include <memory>

// A session controller wired to scripted sockets, with a settings file and load files in a temporary
// directory and a clock the test moves by hand. Helpers drive a well-behaved device up to each state.
struct SessionRig
{
    explicit SessionRig(const QByteArray& settingsBody = {}, SessionOptions options = {})
    {
        options.runTimer = false;
        settingsPath = dir.filePath(QStringLiteral("qb47ldx.Ini"));
        if (!settingsBody.isEmpty()) {
            QFile f(settingsPath);
            f.open(QIODevice::WriteOnly);
            // "%DIR%" stands for the rig's temporary directory.
            f.write(QByteArray(settingsBody).replace("%DIR%", QFile::encodeName(dir.path())));
        }
        session = std::make_unique<SessionController>(model, uty, deboot, dns, prompts, options);
        session->setClock([this] { return now; });
        session->FormCreate(settingsPath, dir.path());
    }

    QString path(const QString& name) const { return dir.filePath(name); }
    QString writeFile(const QString& name, const QByteArray& bytes) const
    {
        QFile f(path(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path(name);
    }
    QByteArray msg() const { return model[El::MsgLabel].caption; }
    SessionState state() const { return session->sessionState(); }

    // Device messages.
    static QByteArray challenge(std::uint8_t options = 0x00, Login::Nonce nonce = {0x11, 0x22, 0x33, 0x00})
    {
        return Login::buildChallenge(nonce, options);
    }
    static QByteArray accepted() { return Login::buildResult(Login::Result::Accepted, {1, 2, 3, 4}); }
    static QByteArray loadChallenge() { return LoadPort::buildChallenge({0x00, 0x01, 0x02, 0x03}); }
    static QByteArray record(std::uint8_t active = 1, std::uint8_t running = 1, bool fiveArea = true,
                             const QByteArray& area1 = "QMB-FW 1.00")
    {
        return LoadPort::buildDeviceRecord({area1, "QMB-FW 0.90", "SSH 1", "SSL 1", "HTML 1"},
                                           {"2026", "2025", "", "", "x"}, active, running, fiveArea);
    }

    // The road of a session, step by step.
    void connect(const QString& address = QStringLiteral("127.0.0.1"))
    {
        model.setText(El::CallAddrEdit, address);
        session->ConnectButtonClick();
    }
    void toUtyAwaitChallenge()
    {
        connect();
        uty.accept();
    }
    void toUtyAwaitResult(std::uint8_t options = 0x00)
    {
        toUtyAwaitChallenge();
        uty.deliver(challenge(options));
    }
    void toLoadConnecting()
    {
        toUtyAwaitResult();
        uty.deliver(accepted());
    }
    void toLoadAwaitChallenge()
    {
        toLoadConnecting();
        deboot.accept();
    }
    void toLoadAwaitInfo()
    {
        toLoadAwaitChallenge();
        deboot.deliver(loadChallenge());
    }
    void toReady(const QByteArray& rec = record(0, 0))
    {
        toLoadAwaitInfo();
        deboot.deliver(rec);
    }
    // A transfer of a small file whose start command has been sent.
    void toTransferring(const QByteArray& fileBytes = QByteArray(100, 'x'), const QString& name = "NEW.A01")
    {
        toReady();
        prompts.nextFile = writeFile(name, fileBytes);
        session->SelectButtonClick();
        session->LoadButtonClick();
    }
    void toFinishing()
    {
        toTransferring(); // 100 bytes: one frame, deferred to the next tick
        deboot.deliver("OK");
        session->Timer1Timer();
        deboot.deliver("OK");
    }

    QTemporaryDir dir;
    QString settingsPath;
    DisplayModel model;
    FakeSocket uty;
    FakeSocket deboot;
    FakeDns dns;
    FakePrompts prompts;
    qint64 now = 0;
    std::unique_ptr<SessionController> session;
};
