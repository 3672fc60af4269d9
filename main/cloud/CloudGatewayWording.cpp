// The wording polish of a dictated text.
#include "CloudGateway.h"

#include "DictationWording.h"
#include "store/Identifiers.h"
#include "store/TextUnits.h"
#include "store/WalletRules.h"

void CloudGateway::format(const QString &text, const DesktopSettings &settings,
                          const std::optional<QString> &dictationSessionID, Completion<QString> completion)
{
    if (TextUnits::graphemesExceed(text, DictationWording::maxTextCharacters)) {
        completion(Result<QString>::failure(DictationWording::tooLong));
        return;
    }
    // Only the text and its digest outlive the call: the reply must prove it was made from them.
    const QString digest = WalletRules::hash(text);
    // A new id for every call, in the lower-case form the service expects for this one key.
    const QJsonObject body =
        DictationWording::requestBody(text, settings, dictationSessionID, Identifiers::newUuid().toLower());
    raw(QStringLiteral("/dictations/format"), QStringLiteral("POST"), body, true, 200,
        [text, digest, completion = std::move(completion)](Result<QJsonObject> reply) {
            const auto done = completion;
            if (!reply.ok()) {
                done(Result<QString>::failure(reply.error()));
                return;
            }
            if (const auto reworded = DictationWording::provenText(reply.value(), text, digest))
                done(Result<QString>::success(*reworded));
            else
                done(Result<QString>::failure(DictationWording::proofFailed));
        });
}
