/*
 * Makes failed writes return an error instead of killing the process.
 */
#include "app/ProcessSignals.h"

#include <csignal>

namespace ProcessSignals {

void ignoreWriteSignals()
{
    ::signal(SIGXFSZ, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
}

} // namespace ProcessSignals
