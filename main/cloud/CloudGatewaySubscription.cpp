// The account's subscription status line.
#include "CloudGateway.h"

#include "SubscriptionAccess.h"
#include "store/QuilFailure.h"

void CloudGateway::subscription(Completion<QString> completion)
{
    // Any failed reply is handed on with its own error text; only a successful one is turned into
    // the status line.
    raw(QStringLiteral("/subscription"), QStringLiteral("GET"), std::nullopt, true, 200,
        [completion = std::move(completion)](Result<QJsonObject> reply) {
            // A local copy of the completion is what gets called, so the call does not run from
            // this lambda's captures alone.
            const auto done = completion;
            if (!reply.ok()) {
                done(Result<QString>::failure(reply.error()));
                return;
            }
            QString line;
            try {
                line = SubscriptionAccess::status(reply.value());
            } catch (const QuilFailure &failure) {
                done(Result<QString>::failure(failure.description()));
                return;
            }
            done(Result<QString>::success(line));
        });
}
