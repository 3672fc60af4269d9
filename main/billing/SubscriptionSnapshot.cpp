// The subscription card's stand-in source for a snapshot run.
#include "DesktopSubscriptionController.h"

#include "cloud/SubscriptionAccess.h"
#include "store/QuilFailure.h"

#include <QJsonObject>

DesktopSubscriptionPort snapshotSubscriptionPort(const std::optional<QString> &serviceStatus)
{
    DesktopSubscriptionPort port;
    if (!serviceStatus) {
        port.session = [] { return std::optional<NativeSession>(); };
        port.request = [](const std::function<void(Result<QString>)> &) {};
        return port;
    }
    // A made-up device session that lives as long as the run; it opens nothing.
    NativeSession session;
    session.accessToken = QStringLiteral("snapshot");
    session.deviceID = QStringLiteral("snapshot-device");
    session.userID = QStringLiteral("snapshot-user");
    session.workspaceID = QStringLiteral("snapshot-workspace");
    session.expiresAt = Timestamp::now().addingSeconds(86400);
    port.session = [session] { return std::optional<NativeSession>(session); };
    // The plan of this build with the given status, read by the same rules as a real reply.
    const QJsonObject reply{{QStringLiteral("enabled"), true},
                            {QStringLiteral("amount_minor"), 3500},
                            {QStringLiteral("plan"), QStringLiteral("tavi_monthly")},
                            {QStringLiteral("currency"), QStringLiteral("CNY")},
                            {QStringLiteral("interval"), QStringLiteral("month")},
                            {QStringLiteral("status"), *serviceStatus}};
    port.request = [reply](const std::function<void(Result<QString>)> &completion) {
        Result<QString> line = Result<QString>::failure(QString());
        try {
            line = Result<QString>::success(SubscriptionAccess::status(reply));
        } catch (const QuilFailure &failure) {
            line = Result<QString>::failure(failure.description());
        }
        completion(line);
    };
    return port;
}
