#pragma once

// Hidden from moc: Qt 6.4's moc cannot parse libstdc++'s <compare>, and every QObject that
// includes a store header would fail to build.
#ifndef Q_MOC_RUN
#include <compare>
#endif
#include <functional>
#include <QtGlobal>

// A point in time as seconds since 2001-01-01T00:00:00Z. The double itself is what is
// stored and compared: converting through QDateTime would drop sub-millisecond fractions
// that stored documents and fingerprints depend on.
struct Timestamp {
    double sinceReference = 0;

    static constexpr double unixOffset = 978307200.0; // 1970 → 2001, in seconds

    static Timestamp now();
    static constexpr Timestamp fromUnixSeconds(double unix) { return {unix - unixOffset}; }
    constexpr double unixSeconds() const { return sinceReference + unixOffset; }
    // Whole milliseconds since 1970, truncated toward zero. Every conversion of a date to
    // an integer goes through these two: a date far outside the 64-bit range of
    // milliseconds (a damaged document) saturates at the nearest end, NaN gives 0.
    qint64 unixMilliseconds() const;
    // The same, rounded down: a date before 1970 stays in its own second and minute.
    qint64 unixMillisecondsFloored() const;

    constexpr Timestamp addingSeconds(double seconds) const { return {sinceReference + seconds}; }

    friend constexpr bool operator==(Timestamp a, Timestamp b) { return a.sinceReference == b.sinceReference; }
    friend constexpr auto operator<=>(Timestamp a, Timestamp b) { return a.sinceReference <=> b.sinceReference; }
};

// Every component that needs the time takes one of these so tests can fix it.
using Clock = std::function<Timestamp()>;
Clock systemClock();
