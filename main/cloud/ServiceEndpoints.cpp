/*
 * Hands out the three service origins, each either its built-in https address or one process-wide
 * override shared by all three. useLoopbackOrigin sets the override only for a bare http(s) origin
 * whose host is a loopback IP literal, and useBuiltInOrigins clears it. applyEnvironmentOverride
 * sets it from the environment variable; when that value is rejected, it installs an empty
 * override, so every origin becomes empty rather than the built-in service.
 */
#include "ServiceEndpoints.h"

#include "BuildSettings.h"
#include "store/ProcessArguments.h"

#include <QHostAddress>
#include <optional>

namespace ServiceEndpoints {

namespace {

static_assert(BuildSettings::apiOrigin[0] == 'h' && BuildSettings::apiOrigin[4] == 's',
              "the service origin must be https");
static_assert(BuildSettings::webOrigin[0] == 'h' && BuildSettings::webOrigin[4] == 's',
              "the web application origin must be https");
static_assert(BuildSettings::siteOrigin[0] == 'h' && BuildSettings::siteOrigin[4] == 's',
              "the product website origin must be https");

// Nothing: the built-in origins. An empty text: every address is unusable.
std::optional<QString> &override()
{
    static std::optional<QString> value;
    return value;
}

QString pick(const char *builtIn)
{
    if (override())
        return *override();
    return QString::fromLatin1(builtIn);
}

} // namespace

QString origin() { return pick(BuildSettings::apiOrigin); }
QString authorizeOrigin() { return pick(BuildSettings::webOrigin); }
QString siteOrigin() { return pick(BuildSettings::siteOrigin); }

bool isLoopbackOrigin(const QUrl &url)
{
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return false;
    if (url.port() <= 0 || !url.userInfo().isEmpty() || !url.path().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    // An IP literal only: a name such as "localhost" can be mapped anywhere.
    QHostAddress address;
    if (!address.setAddress(url.host()))
        return false;
    return address.isLoopback();
}

bool useLoopbackOrigin(const QUrl &url)
{
    if (!isLoopbackOrigin(url))
        return false;
    override() = url.toString(QUrl::FullyEncoded);
    return true;
}

void useBuiltInOrigins()
{
    override().reset();
}

QString applyEnvironmentOverride()
{
    if (!qEnvironmentVariableIsSet(overrideVariable))
        return {};
    const QString value = qEnvironmentVariable(overrideVariable);
    if (ProcessArguments::has(ProcessArguments::cloud) && useLoopbackOrigin(QUrl(value, QUrl::StrictMode)))
        return QStringLiteral("Tavi Quil: talking to the test service at %1").arg(*override());
    // Never fall back to the real service when a test origin was asked for.
    override() = QString();
    return QStringLiteral("Tavi Quil: %1 ignored (needs --qa-cloud and a loopback address); the service is unreachable")
        .arg(QLatin1String(overrideVariable));
}

}
