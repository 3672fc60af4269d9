#include "Timestamp.h"

#include <chrono>
#include <cmath>

Timestamp Timestamp::now()
{
    using namespace std::chrono;
    const auto since1970 = duration<double>(system_clock::now().time_since_epoch()).count();
    return fromUnixSeconds(since1970);
}

qint64 Timestamp::unixMilliseconds() const
{
    return static_cast<qint64>(std::trunc(unixSeconds() * 1000.0));
}

Clock systemClock()
{
    return [] { return Timestamp::now(); };
}
