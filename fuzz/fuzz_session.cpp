// A whole session driven by a script of events that the fuzzer writes: connects, receipts (arbitrary or
// well-formed), closes and errors on both sockets, name-server answers, timer ticks with a moving
// clock, and presses of every enabled button. After each event the state must be one of the ten; every
// byte string the session hands to a socket must be one that its state allows: the password record only
// in UtyAwaitResult, the digest only after a valid load challenge, a frame or the end marker only after
// an "OK" that came since the previous command, and nothing but those on their own sockets.
// QB47LDX_FUZZ_TRACE=1 prints every event with the state and message it left, for reading a finding.
#include "FakeSocket.h"
#include "FuzzSupport.h"
#include "protocol/Codecs.h"
#include "protocol/DisplayModel.h"
#include "protocol/SessionController.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <utility>

namespace {

// A scripted socket that shows every send to a checker before taking it.
class CheckedSocket : public FakeSocket
{
public:
    int SendStr(const QByteArray& bytes) override
    {
        if (onSend && !bytes.isEmpty())
            onSend(bytes);
        return FakeSocket::SendStr(bytes);
    }
    std::function<void(const QByteArray&)> onSend;
};

struct Files
{
    Files()
        : dir(QDir(QStringLiteral("/dev/shm")).exists()
                  ? QStringLiteral("/dev/shm/qb47ldx-fuzz-XXXXXX")
                  : QDir::tempPath() + QStringLiteral("/qb47ldx-fuzz-XXXXXX"))
    {
        write(QStringLiteral("FILE2.A01"), QByteArray(1100, 'a')); // three frames
        write(QStringLiteral("FILE3.A02"), QByteArray(600, 'b'));  // two frames, FullBlocks 1
        write(QStringLiteral("SMALL.A0S"), QByteArray(100, 'c'));  // FullBlocks 0
        write(QStringLiteral("EMPTY.A0H"), QByteArray());
        write(QStringLiteral("WHOLE.A01"), QByteArray(1024, 'd')); // end marker right after an "OK"
        write(QStringLiteral("NOAREA.txt"), QByteArray(10, 'e'));
        // Unchains to 0x70 everywhere: a valid key of letters.
        QByteArray key(16, '\0');
        key[0] = char(0x3C ^ 0x70);
        write(QStringLiteral("keyfile.KYF"), key);
        settingsPath = dir.filePath(QStringLiteral("qb47ldx.Ini"));
        const QByteArray d = QFile::encodeName(dir.path());
        write(QStringLiteral("qb47ldx.Ini"), "[SYSTEM]\nIP=127.0.0.1\nPORT=9100\nDNS=127.0.0.1\nFILE2=" + d +
                                                 "/FILE2.A01\nFILE3=" + d +
                                                 "/FILE3.A02\nF1MEMO=QMB 2.00 x\nCHECK=QMB\n");
    }
    void write(const QString& name, const QByteArray& bytes)
    {
        QFile f(dir.filePath(name));
        FUZZ_CHECK(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    }
    QString path(const char* name) const { return dir.filePath(QLatin1String(name)); }

    QTemporaryDir dir;
    QString settingsPath;
};

Files& files()
{
    static Files f;
    return f;
}

class Harness
{
public:
    explicit Harness(FuzzInput& in) : m_in(in)
    {
        SessionOptions options;
        options.runTimer = false;
        options.saveSettings = false; // a disk write per acceptance would slow the search down
        options.deferFrames = true;
        options.autoVersionUp = true;
        session = std::make_unique<SessionController>(model, uty, deboot, dns, prompts, options);
        session->setClock([this] { return m_now; });
        session->FormCreate(files().settingsPath, files().dir.path());
        QObject::connect(&model, &DisplayModel::focusRequested,
                         [this](El e) { m_listFocused = e == El::ActiveList; });
        uty.onSend = [this](const QByteArray& b) { checkUtySend(b); };
        deboot.onSend = [this](const QByteArray& b) { checkLoadSend(b); };
    }

    void run()
    {
        static const bool trace = qEnvironmentVariableIsSet("QB47LDX_FUZZ_TRACE");
        for (int step = 0; step < 400 && !m_in.atEnd() && !m_ended; ++step) {
            event();
            if (trace)
                std::fprintf(stderr, "  event %d -> %s, \"%s\"\n", step, sessionStateName(state()),
                             qPrintable(model.captionText(El::MsgLabel)));
            QCoreApplication::sendPostedEvents();
            FUZZ_CHECK(static_cast<int>(session->sessionState()) <= 9);
            if (dns.lookups.size() > m_lookupsSeen)
                m_lookupPending = true;
            if (dns.cancels > m_cancelsSeen)
                m_lookupPending = false;
            m_lookupsSeen = dns.lookups.size();
            m_cancelsSeen = dns.cancels;
        }
    }

private:
    SessionState state() const { return session->sessionState(); }

    void checkUtySend(const QByteArray& b)
    {
        // The only message of the utility port: the password record, once per accepted challenge.
        FUZZ_CHECK(state() == SessionState::UtyAwaitResult);
        FUZZ_CHECK(b.size() == 32 || b.size() == 40 || b.size() == 48 || b.size() == 56);
        FUZZ_CHECK(m_challengeUnanswered);
        m_challengeUnanswered = false;
    }

    void checkLoadSend(const QByteArray& b)
    {
        const SessionState s = state();
        const auto u = [&b](int i) { return static_cast<std::uint8_t>(b[i]); };
        if (b.size() == LoadPort::kDigestSize && s == SessionState::LoadAwaitInfo) {
            // Only in answer to the challenge just received, and only its digest.
            FUZZ_CHECK(LoadPort::checkChallenge(m_lastLoadReceipt));
            FUZZ_CHECK(b == LoadPort::digest(m_lastLoadReceipt));
            return;
        }
        FUZZ_CHECK(b.size() >= 2);
        if (u(0) == 0xCC && u(1) == 0x01) {
            FUZZ_CHECK(b.size() == 3 && s == SessionState::Transferring);
            m_okSinceCommand = false;
            m_outstanding = true;
            m_endSent = false;
            m_block = 0;
            return;
        }
        if (u(0) == 0xAA && u(1) == 0xAA) {
            FUZZ_CHECK(s == SessionState::Transferring);
            FUZZ_CHECK(m_okSinceCommand); // never a frame without an "OK"
            FUZZ_CHECK(b.size() > 4 && b.size() <= 4 + LoadPort::kFrameData);
            m_block = (m_block + 1) & 0xFFFF;
            FUZZ_CHECK(((u(2) << 8) | u(3)) == m_block);
            m_okSinceCommand = false;
            m_outstanding = true;
            return;
        }
        if (u(0) == 0xFF && u(1) == 0xFF) {
            FUZZ_CHECK(b.size() == 2 && s == SessionState::Finishing);
            FUZZ_CHECK(m_okSinceCommand);
            m_okSinceCommand = false;
            m_outstanding = true;
            m_endSent = true;
            return;
        }
        if (u(0) == 0xCC && u(1) == 0x02) {
            FUZZ_CHECK(b.size() == 3 && (u(2) == 1 || u(2) == 2));
            // In Ready; after a failed load, to give the running area back its designation; or once the
            // device has answered the end marker, to designate the area just written whole.
            FUZZ_CHECK(s == SessionState::Ready || (s == SessionState::Transferring && !m_outstanding) ||
                       (s == SessionState::Finishing && m_endSent && !m_outstanding));
            m_endSent = false;
            return;
        }
        if (u(0) == 0xCC && u(1) == 0x03) {
            FUZZ_CHECK(b.size() == 2);
            FUZZ_CHECK(s == SessionState::Ready || (s == SessionState::Transferring && !m_outstanding));
            return;
        }
        FUZZ_CHECK(!"a message no state allows on the load port");
    }

    void deliverUty(const QByteArray& bytes)
    {
        if (uty.State() != wsConnected)
            return; // a real socket delivers only while connected
        // A receipt that continues a message the session holds in part is read with it, as the session does.
        m_utyMessage = session->messageIncomplete(uty) ? m_utyMessage + bytes : bytes;
        m_challengeUnanswered =
            Login::checkChallenge(m_utyMessage.first(std::min<qsizetype>(m_utyMessage.size(), 1030)))
                .has_value();
        uty.deliver(bytes);
    }

    void deliverLoad(const QByteArray& bytes)
    {
        if (deboot.State() != wsConnected)
            return;
        m_loadMessage = session->messageIncomplete(deboot) ? m_loadMessage + bytes : bytes;
        m_lastLoadReceipt = m_loadMessage.first(std::min<qsizetype>(m_loadMessage.size(), 1030));
        if (!bytes.isEmpty()) {
            m_outstanding = false;
            if (LoadPort::isOk(m_lastLoadReceipt))
                m_okSinceCommand = true;
        }
        deboot.deliver(bytes);
    }

    QByteArray payload()
    {
        const std::uint8_t len = m_in.byte();
        if ((len & 0x80) == 0)
            return m_in.bytes(len);
        // A long receipt: a short pattern repeated past what the receive buffer holds.
        const QByteArray pattern = m_in.bytes((len & 0x0F) + 1);
        QByteArray out;
        const qsizetype total = 1000 + (len & 0x70) * 2;
        while (out.size() < total && !pattern.isEmpty())
            out += pattern;
        return out;
    }

    void press(std::uint8_t which)
    {
        auto enabled = [this](El e) { return model[e].enabled; };
        if (qEnvironmentVariableIsSet("QB47LDX_FUZZ_TRACE"))
            std::fprintf(stderr, "press %d\n", which % 14);
        // A click moves the keyboard focus to the button: the area list keeps it only until then.
        const bool listFocused = std::exchange(m_listFocused, false);
        switch (which % 14) {
        case 0:
            if (enabled(El::ConnectButton))
                session->ConnectButtonClick();
            break;
        case 1:
            if (enabled(El::DisconnectButton))
                session->DisconnectButtonClick();
            break;
        case 2:
            if (enabled(El::LoadButton))
                session->LoadButtonClick();
            break;
        case 3: {
            if (!enabled(El::SelectButton))
                break;
            static const char* const kChoices[] = {"FILE2.A01", "FILE3.A02",  "SMALL.A0S",  "EMPTY.A0H",
                                                   "WHOLE.A01", "NOAREA.txt", "MISSING.A01"};
            const std::uint8_t c = m_in.byte();
            if (c >= 7 * 32)
                prompts.nextFile = std::nullopt; // cancelled
            else
                prompts.nextFile = files().path(kChoices[c % 7]);
            session->SelectButtonClick();
            break;
        }
        case 4:
            if (enabled(El::ActiveChngButton))
                session->ActiveChngButtonClick();
            break;
        case 5:
        case 6:
        case 7:
            // The list lies outside the window's visible area: it is reached only through the focus
            // that 実行指定変更 gives it.
            m_listFocused = listFocused;
            if (model[El::ActiveList].visible && listFocused) {
                const std::uint8_t k = m_in.byte();
                model.setSelected(El::ActiveList, k % 3 - 1); // the operator moves the selection
                if (which % 14 == 5)
                    session->ActiveListKeyPress(27);
                else if (which % 14 == 6)
                    session->ActiveListKeyPress(13);
                else
                    session->ActiveListDblClick();
            }
            break;
        case 8:
            if (enabled(El::CpuResetButton)) {
                prompts.resetAnswer = m_in.flag() ? 1 : 2;
                session->CpuResetButtonClick();
            }
            break;
        case 9:
            session->EndButtonClick();
            session->FormCloseQuery();
            m_ended = true; // the window closes
            break;
        case 10:
            session->BitBtnWithColor3Click();
            break;
        case 11:
            session->BitBtnWithColor6Click();
            break;
        case 12:
            session->BitBtn1Click();
            break;
        case 13:
            session->FormCloseQuery(); // a close query the window does not carry out is not possible,
            m_ended = true;            // so it ends the run like End
            break;
        }
    }

    void setField()
    {
        static const char* const kAddresses[] = {
            "127.0.0.1", "127.0.0.1:9000", "device.test", "device.test:9001",
            "1.2.3",     "10.0.0.1:00080", "127.0.0.1:0", "a..b"};
        const std::uint8_t c = m_in.byte();
        switch (c % 6) {
        case 0:
            model.setText(El::CallAddrEdit, QLatin1String(kAddresses[(c >> 3) % 8]));
            break;
        case 1:
            model.setText(El::CallAddrEdit, QString::fromUtf8(m_in.piece()));
            break;
        case 2:
            model.setText(El::Edit1, QString::fromUtf8(m_in.piece()));
            break;
        case 3:
            model.setText(El::MaskEdit2, QString::fromUtf8(m_in.piece()));
            break;
        case 4:
            model.setText(El::PortEdit,
                          (c & 0x08) ? QStringLiteral("9100") : QString::fromUtf8(m_in.piece()));
            break;
        case 5:
            model.setText(El::DnsEdit,
                          (c & 0x08) ? QStringLiteral("127.0.0.1") : QString::fromUtf8(m_in.piece()));
            break;
        }
    }

    QByteArray record()
    {
        const std::uint8_t shape = m_in.byte();
        const std::uint8_t active = m_in.byte() % 4;
        const std::uint8_t running = m_in.byte() % 4;
        const QByteArray area1 = (shape & 1) ? QByteArray("QMB 1.00") : QByteArray("OTHER 1.00");
        QByteArray r =
            LoadPort::buildDeviceRecord({area1, "QMB 0.90", "SSH", "SSL", "HTML"}, {"x", "y", "", "", "z"},
                                        active, running, (shape & 2) != 0);
        if (shape & 4)
            r.append(QByteArray(1100 - r.size(), '\0')); // padded past the receive buffer
        return r;
    }

    void event()
    {
        const std::uint8_t op = m_in.byte();
        if (qEnvironmentVariableIsSet("QB47LDX_FUZZ_TRACE"))
            std::fprintf(stderr, "op %d\n", op % 21);
        switch (op % 21) {
        case 0:
            if (uty.State() == wsConnecting)
                uty.accept();
            break;
        case 1:
            if (uty.State() == wsConnecting)
                uty.refuse();
            break;
        case 2:
            deliverUty(payload());
            break;
        case 3:
            if (uty.State() == wsConnected)
                uty.peerClose();
            break;
        case 4:
            if (uty.State() != wsClosed)
                uty.raiseError();
            break;
        case 5:
            if (deboot.State() == wsConnecting)
                deboot.accept();
            break;
        case 6:
            if (deboot.State() == wsConnecting)
                deboot.refuse();
            break;
        case 7:
            deliverLoad(payload());
            break;
        case 8:
            if (deboot.State() == wsConnected)
                deboot.peerClose();
            break;
        case 9:
            if (deboot.State() != wsClosed)
                deboot.raiseError();
            break;
        case 10:
            m_now += qint64(m_in.byte()) * 100;
            session->Timer1Timer();
            break;
        case 11: {
            m_now += 31000;
            session->Timer1Timer();
            // Step 1 is never a dead end: no wait before Ready outlives the 30-second bound, and once
            // back in Idle 接続 works again.
            const int s = static_cast<int>(state());
            FUZZ_CHECK(s == 0 || s >= 7);
            if (s == 0)
                FUZZ_CHECK(model[El::ConnectButton].enabled);
            break;
        }
        case 12:
            press(m_in.byte());
            break;
        case 13: {
            const std::uint8_t options = m_in.byte();
            const Login::Nonce nonce{m_in.byte(), m_in.byte(), m_in.byte(), m_in.byte()};
            deliverUty(Login::buildChallenge(nonce, options));
            break;
        }
        case 14: {
            static const Login::Result kResults[] = {Login::Result::Accepted, Login::Result::PasswordWrong,
                                                     Login::Result::KeyWrong, Login::Result::NoAccess};
            deliverUty(Login::buildResult(kResults[m_in.byte() % 4], {1, 2, 3, 4}));
            break;
        }
        case 15:
            deliverLoad(LoadPort::buildChallenge({m_in.byte(), 1, 2, 3}));
            break;
        case 16:
            deliverLoad(record());
            break;
        case 17:
            deliverLoad(m_in.flag() ? QByteArray("OK") : "OK" + m_in.piece());
            break;
        case 18: {
            if (!m_lookupPending)
                break; // nothing outstanding: a real client reports nothing
            m_lookupPending = false;
            const std::uint8_t a = m_in.byte();
            QList<std::uint32_t> addresses;
            for (int i = 0; i < (a >> 4) % 3; ++i)
                addresses.append(0x0100007F); // 127.0.0.1 in network byte order
            dns.answer(static_cast<std::uint8_t>(a % 4), addresses, (a & 0x08) ? 111 : 0);
            break;
        }
        case 19:
            setField();
            break;
        case 20:
            deliverLoad(payload()); // arbitrary bytes, once more as likely as the rest
            break;
        }
    }

    FuzzInput& m_in;
    qint64 m_now = 0;
    bool m_ended = false;
    bool m_challengeUnanswered = false;
    QByteArray m_utyMessage; // the receipts of the message the session reads on each socket
    QByteArray m_loadMessage;
    QByteArray m_lastLoadReceipt;
    bool m_okSinceCommand = false;
    bool m_outstanding = false;
    bool m_endSent = false; // the end marker went out and no other command since
    int m_block = 0;
    qsizetype m_lookupsSeen = 0;
    int m_cancelsSeen = 0;
    bool m_lookupPending = false;
    bool m_listFocused = false;

public:
    DisplayModel model;
    CheckedSocket uty;
    CheckedSocket deboot;
    FakeDns dns;
    FakePrompts prompts;
    std::unique_ptr<SessionController> session; // last: goes first, before the sockets it uses
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static int argc = 1;
    static char name[] = "fuzz_session";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    files();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput in(data, size);
    Harness h(in);
    h.run();
    return 0;
}
