#include "app/descriptorbudget.h"

#include <QFile>

#include <algorithm>
#include <climits>
#include <sys/resource.h>

namespace DescriptorBudget {

namespace {

// The most descriptors one process may have, whatever its hard limit says: a hard limit
// of "unlimited" cannot be set as the soft one.
rlim_t systemCeiling()
{
    QFile file(QStringLiteral("/proc/sys/fs/nr_open"));
    bool ok = false;
    const qulonglong ceiling = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toULongLong(&ok) : 0;
    return ok && ceiling > 0 ? rlim_t(ceiling) : rlim_t(1) << 20;
}

} // namespace

int raise()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    const rlim_t wanted = std::min(limit.rlim_max == RLIM_INFINITY ? systemCeiling() : limit.rlim_max, systemCeiling());
    if (wanted > limit.rlim_cur) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return int(std::min<rlim_t>(limit.rlim_cur, rlim_t(INT_MAX)));
}

int participants(int descriptors, int perParticipant)
{
    return std::max(1, (descriptors - std::min(kReserve, descriptors / 2)) / perParticipant);
}

} // namespace DescriptorBudget
