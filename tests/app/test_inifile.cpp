/*
 * Tests IniFile's two byte-level operations on the "SYSTEM" section. The readValue rows pin down
 * how lines, names, blanks, quotes and byte-order marks are read, and the applyWrites rows pin
 * down the exact bytes a write leaves. Another table checks that input which cannot be written as
 * one line is refused as a whole. A seeded random test then writes into thousands of generated
 * files and checks through readValue that each write reads back and that every other key in NET, X
 * and SYSTEM is unchanged.
 */
#include "app/IniFile.h"

#include <QRandomGenerator>
#include <QTest>

#include <map>

using Writes = IniFile::Writes;
// Needed so that Writes can be a QTest column type, for addColumn and QFETCH.
Q_DECLARE_METATYPE(Writes)

class TestIniFile : public QObject
{
    Q_OBJECT

private slots:
    void readValue_data();
    void readValue();
    void applyWrites_data();
    void applyWrites();
    void applyWritesRefusesWhatIsNotOneLine_data();
    void applyWritesRefusesWhatIsNotOneLine();
    void writtenValuesReadBackAndOthersStay();
};

void TestIniFile::readValue_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("plain") << QByteArray("[SYSTEM]\nIP=1.2.3.4\n") << QByteArray("IP") << true
                           << QByteArray("1.2.3.4");
    QTest::newRow("no final line end")
        << QByteArray("[SYSTEM]\nIP=1.2.3.4") << QByteArray("IP") << true << QByteArray("1.2.3.4");
    QTest::newRow("CR LF") << QByteArray("[SYSTEM]\r\nIP=1.2.3.4\r\nDNS=8.8.8.8\r\n") << QByteArray("IP")
                           << true << QByteArray("1.2.3.4");
    // A lone CR at the end of the file still ends the line and is not part of the value.
    QTest::newRow("CR at end of file")
        << QByteArray("[SYSTEM]\r\nIP=1.2.3.4\r") << QByteArray("IP") << true << QByteArray("1.2.3.4");
    QTest::newRow("letter case of names")
        << QByteArray("[system]\nIp=1.2.3.4\n") << QByteArray("IP") << true << QByteArray("1.2.3.4");
    // Blanks inside the brackets are trimmed too, so "[ SYSTEM ]" matches SYSTEM.
    QTest::newRow("blanks around = and at the ends") << QByteArray("  [ SYSTEM ]  \n\t IP \t=  1.2.3.4 \t\n")
                                                     << QByteArray("IP") << true << QByteArray("1.2.3.4");
    QTest::newRow("blanks inside a value stay") << QByteArray("[SYSTEM]\nF1MEMO= Ver 1.0 a \n")
                                                << QByteArray("F1MEMO") << true << QByteArray("Ver 1.0 a");
    QTest::newRow("text after the header")
        << QByteArray("[SYSTEM] ; main\nIP=1\n") << QByteArray("IP") << true << QByteArray("1");
    QTest::newRow("empty value") << QByteArray("[SYSTEM]\nDNS=\n") << QByteArray("DNS") << true
                                 << QByteArray();
    QTest::newRow("= inside the value")
        << QByteArray("[SYSTEM]\nPASS=a=b\n") << QByteArray("PASS") << true << QByteArray("a=b");
    // A pair of outer quotes is removed and the blanks inside them stay. A single quote has no
    // partner, so it is kept as the value.
    QTest::newRow("quotes stripped") << QByteArray("[SYSTEM]\nPASS=\" pw \"\n") << QByteArray("PASS") << true
                                     << QByteArray(" pw ");
    QTest::newRow("one quote kept") << QByteArray("[SYSTEM]\nPASS=\"\n") << QByteArray("PASS") << true
                                    << QByteArray("\"");
    QTest::newRow("inner quotes kept")
        << QByteArray("[SYSTEM]\nPASS=a\"b\"\n") << QByteArray("PASS") << true << QByteArray("a\"b\"");
    QTest::newRow("first of two") << QByteArray("[SYSTEM]\nIP=1\nIP=2\n") << QByteArray("IP") << true
                                  << QByteArray("1");
    // The search goes on into a later header of the same name; the first SYSTEM block holds only
    // DNS.
    QTest::newRow("second occurrence of the section")
        << QByteArray("[SYSTEM]\nDNS=1\n[OTHER]\nIP=9\n[SYSTEM]\nIP=2\n") << QByteArray("IP") << true
        << QByteArray("2");
    // "ファーム" in CP932: 83 74 83 40 81 5B 83 80; the 5B is "[" as a second byte.
    QTest::newRow("CP932 value kept as bytes")
        << QByteArray("[SYSTEM]\nF1MEMO=\x83\x74\x83\x40\x81\x5B\x83\x80\n") << QByteArray("F1MEMO") << true
        << QByteArray("\x83\x74\x83\x40\x81\x5B\x83\x80");
    QTest::newRow("CP932 key matches itself")
        << QByteArray("[SYSTEM]\n\x83\x61=1\n") << QByteArray("\x83\x61") << true << QByteArray("1");
    QTest::newRow("UTF-8 byte-order mark before the section")
        << QByteArray("\xEF\xBB\xBF[SYSTEM]\r\nIP=1.2.3.4\r\n") << QByteArray("IP") << true
        << QByteArray("1.2.3.4");
    // A byte-order mark does not turn a key before the first header into part of a section, so the
    // answer is 2, not 1.
    QTest::newRow("UTF-8 byte-order mark before a first key")
        << QByteArray("\xEF\xBB\xBFIP=1\n[SYSTEM]\nIP=2\n") << QByteArray("IP") << true << QByteArray("2");

    // From here on the key must not be found. The value column is then unused, because readValue
    // compares it only when found is true.
    QTest::newRow("empty file") << QByteArray() << QByteArray("IP") << false << QByteArray();
    QTest::newRow("no section") << QByteArray("IP=1.2.3.4\n") << QByteArray("IP") << false << QByteArray();
    QTest::newRow("before the first section")
        << QByteArray("IP=1\n[SYSTEM]\nDNS=2\n") << QByteArray("IP") << false << QByteArray();
    QTest::newRow("other section") << QByteArray("[SYSTEM]\n[NET]\nIP=1\n") << QByteArray("IP") << false
                                   << QByteArray();
    QTest::newRow("section name is not a prefix")
        << QByteArray("[SYSTEMX]\nIP=1\n") << QByteArray("IP") << false << QByteArray();
    QTest::newRow("key is not a prefix")
        << QByteArray("[SYSTEM]\nIPX=1\n") << QByteArray("IP") << false << QByteArray();
    QTest::newRow("comment ;") << QByteArray("[SYSTEM]\n;IP=1\n") << QByteArray("IP") << false
                               << QByteArray();
    QTest::newRow("comment #") << QByteArray("[SYSTEM]\n # IP=1\n") << QByteArray("IP") << false
                               << QByteArray();
    QTest::newRow("no =") << QByteArray("[SYSTEM]\nIP\n") << QByteArray("IP") << false << QByteArray();
    // 83 61 and 83 41 are two different characters; folding the second byte would join them.
    QTest::newRow("second byte not case-folded")
        << QByteArray("[SYSTEM]\n\x83\x61=1\n") << QByteArray("\x83\x41") << false << QByteArray();
}

void TestIniFile::readValue()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, key);
    QFETCH(bool, found);
    QFETCH(QByteArray, value);
    // An empty optional means "not found", which differs from the empty value that the "empty
    // value" row expects.
    const std::optional<QByteArray> got = IniFile::readValue(content, "SYSTEM", key);
    QCOMPARE(got.has_value(), found);
    if (found)
        QCOMPARE(*got, value);
}

// Each row gives the whole file expected after the writes, so layout, spelling, line ends and
// order are all checked byte for byte.
void TestIniFile::applyWrites_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<Writes>("writes");
    QTest::addColumn<QByteArray>("expected");

    // With no line end in the file to copy, LF is used, and the keys follow in the order they were
    // written.
    QTest::newRow("empty file gets the section") << QByteArray() << Writes{{"IP", "1.2.3.4"}, {"DNS", ""}}
                                                 << QByteArray("[SYSTEM]\nIP=1.2.3.4\nDNS=\n");
    // The header spelling, the key's spelling, its leading blanks and the blanks around "=" all
    // stay. Only the value and its trailing blanks are replaced.
    QTest::newRow("replaced in place, spelling and line end kept")
        << QByteArray("[System]\r\n  ip = 1.1.1.1  \r\nPORT=9100\r\n") << Writes{{"IP", "2.2.2.2"}}
        << QByteArray("[System]\r\n  ip = 2.2.2.2\r\nPORT=9100\r\n");
    // Comment and blank lines are not entries, so DNS goes right after IP=1, ahead of "; note".
    QTest::newRow("added after the last entry, before blank line and next section")
        << QByteArray("[SYSTEM]\nIP=1\n; note\n\n[NEXT]\nA=1\n") << Writes{{"DNS", "5"}}
        << QByteArray("[SYSTEM]\nIP=1\nDNS=5\n; note\n\n[NEXT]\nA=1\n");
    QTest::newRow("added after an empty section's header")
        << QByteArray("[SYSTEM]\r\n\r\n[NEXT]\r\n") << Writes{{"IP", "1"}}
        << QByteArray("[SYSTEM]\r\nIP=1\r\n\r\n[NEXT]\r\n");
    // The added line takes the file's place as the last line, without a line end; the line it
    // follows gains the CR LF that the file uses.
    QTest::newRow("last line without a line end stays without one")
        << QByteArray("[SYSTEM]\r\nIP=1") << Writes{{"DNS", "2"}} << QByteArray("[SYSTEM]\r\nIP=1\r\nDNS=2");
    QTest::newRow("section added after a last line without a line end")
        << QByteArray("[NET]\r\nA=1") << Writes{{"IP", "1"}}
        << QByteArray("[NET]\r\nA=1\r\n[SYSTEM]\r\nIP=1\r\n");
    QTest::newRow("key of another section untouched")
        << QByteArray("[NET]\nIP=9\n[SYSTEM]\nDNS=1\n") << Writes{{"IP", "1"}}
        << QByteArray("[NET]\nIP=9\n[SYSTEM]\nDNS=1\nIP=1\n");
    QTest::newRow("replaced in the second occurrence of the section")
        << QByteArray("[SYSTEM]\nA=1\n[SYSTEM]\nIP=9\n") << Writes{{"IP", "1"}}
        << QByteArray("[SYSTEM]\nA=1\n[SYSTEM]\nIP=1\n");
    // A commented-out key is not replaced. The new key is inserted right after the header, ahead
    // of the comment.
    QTest::newRow("commented-out key stays, key added")
        << QByteArray("[SYSTEM]\n;IP=9\n") << Writes{{"IP", "1"}} << QByteArray("[SYSTEM]\nIP=1\n;IP=9\n");
    QTest::newRow("only the first of two is replaced")
        << QByteArray("[SYSTEM]\nIP=1\nIP=2\n") << Writes{{"IP", "3"}}
        << QByteArray("[SYSTEM]\nIP=3\nIP=2\n");
    // A value with a blank at either edge, or with quotes at both ends, is wrapped in one more
    // pair of quotes, so that readValue's stripping gives it back. For example, "x" in quotes is
    // written with doubled quotes at each end. The value a"b has a quote at neither edge and is
    // written as it is.
    QTest::newRow("outer blanks and outer quotes quoted")
        << QByteArray("[SYSTEM]\n") << Writes{{"PASS", " pw "}, {"ID", "\"x\""}, {"DNS", "a\"b"}}
        << QByteArray("[SYSTEM]\nPASS=\" pw \"\nID=\"\"x\"\"\nDNS=a\"b\n");
    QTest::newRow("emptied value") << QByteArray("[SYSTEM]\nDNS=8.8.8.8\n") << Writes{{"DNS", ""}}
                                   << QByteArray("[SYSTEM]\nDNS=\n");
    QTest::newRow("byte-order mark kept, value replaced")
        << QByteArray("\xEF\xBB\xBF[SYSTEM]\r\nIP=1\r\n") << Writes{{"IP", "2"}, {"DNS", "3"}}
        << QByteArray("\xEF\xBB\xBF[SYSTEM]\r\nIP=2\r\nDNS=3\r\n");
    // With no line end to copy, the added section uses LF and goes after the mark.
    QTest::newRow("byte-order mark alone: section added behind it")
        << QByteArray("\xEF\xBB\xBF") << Writes{{"IP", "1"}} << QByteArray("\xEF\xBB\xBF[SYSTEM]\nIP=1\n");
    QTest::newRow("byte-order mark kept, section added at the end")
        << QByteArray("\xEF\xBB\xBF[NET]\r\nA=1\r\n") << Writes{{"IP", "1"}}
        << QByteArray("\xEF\xBB\xBF[NET]\r\nA=1\r\n[SYSTEM]\r\nIP=1\r\n");
    // With nothing to write, the content comes back unchanged, even when none of it is a valid
    // line.
    QTest::newRow("nothing to write") << QByteArray("junk\r\n\r\n") << Writes{} << QByteArray("junk\r\n\r\n");
}

void TestIniFile::applyWrites()
{
    QFETCH(QByteArray, content);
    QFETCH(Writes, writes);
    QFETCH(QByteArray, expected);
    // Every row here must be accepted.
    const std::optional<QByteArray> got = IniFile::applyWrites(content, "SYSTEM", writes);
    QVERIFY(got.has_value());
    QCOMPARE(*got, expected);
}

// Each row has a value holding CR or LF, a key that is empty, holds "=", has blank edges or starts
// like a header or a comment, or a section that is empty or holds "]".
void TestIniFile::applyWritesRefusesWhatIsNotOneLine_data()
{
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("LF in value") << QByteArray("SYSTEM") << QByteArray("IP") << QByteArray("1\n[X]");
    QTest::newRow("CR in value") << QByteArray("SYSTEM") << QByteArray("IP") << QByteArray("1\r2");
    QTest::newRow("empty key") << QByteArray("SYSTEM") << QByteArray() << QByteArray("1");
    QTest::newRow("= in key") << QByteArray("SYSTEM") << QByteArray("A=B") << QByteArray("1");
    QTest::newRow("blank-edged key") << QByteArray("SYSTEM") << QByteArray(" IP") << QByteArray("1");
    QTest::newRow("key like a header") << QByteArray("SYSTEM") << QByteArray("[IP") << QByteArray("1");
    QTest::newRow("key like a comment") << QByteArray("SYSTEM") << QByteArray(";IP") << QByteArray("1");
    QTest::newRow("empty section") << QByteArray() << QByteArray("IP") << QByteArray("1");
    QTest::newRow("] in section") << QByteArray("A]B") << QByteArray("IP") << QByteArray("1");
}

void TestIniFile::applyWritesRefusesWhatIsNotOneLine()
{
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    // The bad pair comes after a valid DNS write, so the check is that the whole call fails and
    // returns no content at all, not just that the bad pair is skipped.
    QVERIFY(!IniFile::applyWrites("[SYSTEM]\nIP=1\n", section, Writes{{"DNS", "ok"}, {key, value}}));
}

namespace {

QByteArray randomBytes(QRandomGenerator& rng, QByteArrayView alphabet, int maxLen)
{
    QByteArray out;
    // The length is drawn from 0 up to maxLen, both ends included.
    const int len = static_cast<int>(rng.bounded(maxLen + 1));
    for (int i = 0; i < len; ++i)
        out.append(alphabet[rng.bounded(static_cast<int>(alphabet.size()))]);
    return out;
}

// Names compare without ASCII letter case, except the second byte of a double-byte character.
QByteArray foldName(const QByteArray& name)
{
    // Of the keys used here, only the one starting 0x83 is left whole. The others are upper-cased,
    // so "ip" and "IP" share one expected entry.
    return name.startsWith('\x83') ? name : name.toUpper();
}

} // namespace

// Random files made of the bytes that matter to the layout: whatever the file holds, a write must
// read back as written, and no other key of any section may change.
void TestIniFile::writtenValuesReadBackAndOthersStay()
{
    // The fixed seed makes every run build the same files, so a failure can be repeated.
    QRandomGenerator rng(20240601);
    // The bytes that decide how a line is read: brackets, "=", the comment signs, quotes, blanks,
    // a lone CR, the letters of the section and key names, and the high bytes of the CP932 rows.
    // With these, random lines can look like headers, keys or comments.
    const QByteArrayView lineAlphabet = "[]=;#\" \t\rIPSYTEMipsytemNXO12\x81\x83";
    const QByteArrayView valueAlphabet = "[]=;#\" \tab1\x81\x5B\x83";
    const QList<QByteArray> keys = {"IP", "ip", "DNS", "X", "SYSTEM", "\x83\x61"};
    const QList<QByteArray> sections = {"SYSTEM", "system", "NET", "X"};
    // The probes include "Y", which is never written, and 83 41, which must not match the written
    // key 83 61.
    const QList<QByteArray> probes = {"IP", "DNS", "X", "Y", "SYSTEM", "\x83\x61", "\x83\x41"};

    for (int round = 0; round < 3000; ++round) {
        QByteArray content;
        // Up to 11 lines. About one in four is a header, one in four is a key line, and the rest
        // are random bytes.
        const int lines = static_cast<int>(rng.bounded(12));
        for (int i = 0; i < lines; ++i) {
            switch (rng.bounded(4)) {
            case 0:
                content += '[' + sections[rng.bounded(static_cast<int>(sections.size()))] + ']';
                break;
            case 1:
                content += keys[rng.bounded(static_cast<int>(keys.size()))] + '=' +
                           randomBytes(rng, valueAlphabet, 6);
                break;
            default:
                content += randomBytes(rng, lineAlphabet, 10);
                break;
            }
            // The line end is chosen per line, so one file can mix CR LF and LF.
            content += rng.bounded(2) ? "\r\n" : "\n";
        }
        // In about one file in three the last LF is removed. After a CR LF this leaves a lone CR
        // at the end.
        if (rng.bounded(3) == 0 && content.endsWith('\n'))
            content.chop(1);

        Writes writes;
        std::map<QByteArray, QByteArray> expected; // by upper-cased key: the last write wins
        // There are one to five writes, and a key may repeat, as "IP" and "ip" do.
        const int count = 1 + static_cast<int>(rng.bounded(5));
        for (int i = 0; i < count; ++i) {
            const QByteArray key = keys[rng.bounded(static_cast<int>(keys.size()))];
            const QByteArray value = randomBytes(rng, valueAlphabet, 8);
            writes.append({key, value});
            expected[foldName(key)] = value;
        }

        // No key or value drawn here holds CR or LF, and no key is invalid, so every call must
        // succeed.
        const std::optional<QByteArray> after = IniFile::applyWrites(content, "SYSTEM", writes);
        QVERIFY(after.has_value());
        for (const auto& [key, value] : expected) {
            // The section is asked for in lower case, which also checks that section names are
            // matched without regard to letter case.
            const std::optional<QByteArray> got = IniFile::readValue(*after, "system", key);
            // The message is printed in hex so that control bytes and high bytes stay readable.
            if (!got || *got != value)
                QFAIL(qPrintable(QStringLiteral("round %1: %2 reads %3, wrote %4 into:\n%5")
                                     .arg(round)
                                     .arg(QString::fromLatin1(key.toHex()),
                                          QString::fromLatin1(got.value_or("(missing)").toHex()),
                                          QString::fromLatin1(value.toHex()),
                                          QString::fromLatin1(content.toHex()))));
        }
        // The "system" header in the files counts as SYSTEM. The other sections checked are NET
        // and X.
        for (const QByteArray& section : {QByteArray("NET"), QByteArray("X"), QByteArray("SYSTEM")}) {
            for (const QByteArray& probe : probes) {
                // Only probes that were written are skipped, found by the same folding as the
                // expected map.
                if (section == "SYSTEM" && expected.count(foldName(probe)))
                    continue;
                // The optionals are compared whole, so a key that was absent must stay absent, and
                // one that was present must keep its value.
                QCOMPARE(IniFile::readValue(*after, section, probe),
                         IniFile::readValue(content, section, probe));
            }
        }
    }
}

// The tests need no widgets, so a core application is enough.
QTEST_GUILESS_MAIN(TestIniFile)
#include "test_inifile.moc"
