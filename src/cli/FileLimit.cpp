/*
 * Works out how many file descriptors a run needs and raises the process's soft RLIMIT_NOFILE to
 * cover them. The hard limit is left as read, and a failure comes back as a text for the operator.
 */
#include "cli/FileLimit.h"

#include <cerrno>
#include <cstring>
#include <sys/resource.h>

namespace FileLimit {

std::uint64_t needed(int parallel, bool hostNames)
{
    const std::uint64_t perDevice = hostNames ? 3 : 2;
    // A negative count is taken as zero. For example, 100 devices by host name need 100 * 3 + 64 =
    // 364, and by address 100 * 2 + 64 = 264.
    return std::uint64_t(parallel > 0 ? parallel : 0) * perDevice + kReserve;
}

bool ensure(std::uint64_t need, QString* error)
{
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        *error = QStringLiteral("cannot read the open-file limit: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // An unlimited or already large enough soft limit is left alone.
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= need)
        return true;
    // The soft limit cannot go above the hard one, so a hard limit below the need is reported at
    // once instead of asking setrlimit for it.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need) {
        *error = QStringLiteral("this run needs %1 open files; the hard open-file limit is %2 (ulimit -Hn): "
                                "raise it or lower --parallel")
                     .arg(qulonglong(need))
                     .arg(qulonglong(lim.rlim_max));
        return false;
    }
    const rlim_t before = lim.rlim_cur;
    // Only the soft value changes; rlim_max stays as getrlimit returned it.
    lim.rlim_cur = need;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        *error = QStringLiteral("this run needs %1 open files; the open-file limit %2 cannot be raised: %3")
                     .arg(qulonglong(need))
                     .arg(qulonglong(before))
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

} // namespace FileLimit
