#include "Timestamp.h"

#include <chrono>
#include <cmath>
#include <limits>

Timestamp Timestamp::now()
{
    using namespace std::chrono;
    const auto since1970 = duration<double>(system_clock::now().time_since_epoch()).count();
    return fromUnixSeconds(since1970);
}

namespace {

// A date read from a damaged or hostile document may be far outside the 64-bit range
// (or not a number); converting such a double is undefined, so it saturates instead.
qint64 saturated(double ms)
{
    if (std::isnan(ms))
        return 0;
    if (ms >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (ms <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(ms);
}

} // namespace

qint64 Timestamp::unixMilliseconds() const
{
    return saturated(std::trunc(unixSeconds() * 1000.0));
}

qint64 Timestamp::unixMillisecondsFloored() const
{
    return saturated(std::floor(unixSeconds() * 1000.0));
}

Clock systemClock()
{
    return [] { return Timestamp::now(); };
}
