#pragma once

namespace ProcessSignals {

// Called first thing by every program. A write past the file-size limit then fails with EFBIG, an
// ordinary write error, instead of raising SIGXFSZ, whose default kills the process in the middle of a
// save and leaves its temporary file (with the password in it) behind. A write to a connection the peer
// has closed likewise fails with EPIPE instead of raising SIGPIPE.
void ignoreWriteSignals();

} // namespace ProcessSignals
