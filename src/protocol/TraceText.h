#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Protocol traces (the command line's --verbose, the session's debug log) show every message in hex,
// except what would give a secret away: the password record's D1 (an offline guess per MD5 finds the
// password) and key part (in key-code mode the key file's bytes themselves), and the load port's digest.
// Those are shown by length and place only, so a trace still tells which layout went out.
namespace TraceText {

// The trace of one message. A message longer than `maxBytes` (when not negative) is cut there, " …"
// marking the cut.
QByteArray describe(bool loadPort, bool outgoing, QByteArrayView bytes, int maxBytes = -1);

} // namespace TraceText
