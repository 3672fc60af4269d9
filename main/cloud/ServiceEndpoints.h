#pragma once

#include <QString>
#include <QUrl>

// The service's addresses. They are fixed when the application is built (https only); every
// part that talks to the service reads them here and nowhere else, so that tests can point
// all of them at a loopback fake at once.
namespace ServiceEndpoints {

// The API origin, the web application's origin (device connect page) and the product
// website's origin (billing page), without a trailing slash. Under an invalid test override
// they are empty, and every request refuses instead of reaching the real service.
QString origin();
QString authorizeOrigin();
QString siteOrigin();

// True for http(s)://<IP literal of 127.0.0.0/8 or ::1>:<port> with nothing else.
bool isLoopbackOrigin(const QUrl &url);

// Points every origin at `url` for this process (tests). Refused, changing nothing, unless
// isLoopbackOrigin(url).
bool useLoopbackOrigin(const QUrl &url);
// Back to the built-in origins.
void useBuiltInOrigins();

// The environment variable that points a real run of the executable at a test service. It is
// honoured only together with "--qa-cloud", so only the separate test keychain items can
// ever reach a test origin.
inline constexpr char overrideVariable[] = "TAVI_QUIL_TEST_ORIGIN";
// Reads the variable once at start-up. Returns a line for standard error when an override
// (or an invalid one) is now in force, else an empty text.
QString applyEnvironmentOverride();

}
