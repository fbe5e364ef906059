/*
 * Converts a sync policy to and from its text. What parse() accepts, toString() writes in a form
 * it reads again, though not always the same: "007ms" comes back as "7ms".
 */
#include "store/syncpolicy.h"

namespace {

// A longer interval would leave minutes of drawing at the mercy of a crash.
constexpr int kMaxIntervalMs = 60000;

} // namespace

std::optional<SyncPolicy> SyncPolicy::parse(const QString &text)
{
    if (text == QLatin1String("always"))
        return SyncPolicy{Mode::Always, kDefaultInterval};
    if (text == QLatin1String("none"))
        return SyncPolicy{Mode::None, kDefaultInterval};
    if (!text.endsWith(QLatin1String("ms")))
        return std::nullopt;
    bool ok = false;
    const int ms = text.chopped(2).toInt(&ok);
    // toInt() would take a sign or a leading space, so "+5ms" falls to the digit test. For "ms"
    // alone nothing is left to convert, and ok is false.
    if (!ok || ms < 1 || ms > kMaxIntervalMs || !text.at(0).isDigit())
        return std::nullopt;
    return SyncPolicy{Mode::Interval, std::chrono::milliseconds(ms)};
}

QString SyncPolicy::toString() const
{
    switch (mode) {
    case Mode::Always:
        return QStringLiteral("always");
    case Mode::None:
        return QStringLiteral("none");
    case Mode::Interval:
        break;
    }
    return QStringLiteral("%1ms").arg(interval.count());
}
