#pragma once

#include "platform/Notifications.h"

#include <QList>
#include <QStringList>
#include <functional>

// Records what was added and removed. Answers to authorisation requests and to additions
// wait until the test gives them, as the real service answers later.
class FakeNotifications final : public Notifications {
public:
    // False: no service, so add() refuses at once.
    bool reachable = true;
    QList<NotificationRequest> added;
    QStringList removed;
    QList<std::function<void(bool granted)>> authorizationAnswers;
    QList<std::function<void(bool shown)>> addAnswers;
    QList<NotificationRequest> onScreen;

    void requestAuthorization(std::function<void(bool granted)> answer) override
    {
        authorizationAnswers.append(std::move(answer));
    }

    bool add(const NotificationRequest &request, std::function<void(bool shown)> done) override
    {
        if (!reachable)
            return false;
        added.append(request);
        for (qsizetype i = 0; i < onScreen.size(); ++i) {
            if (onScreen[i].identifier == request.identifier) {
                onScreen[i] = request;
                addAnswers.append(std::move(done));
                return true;
            }
        }
        onScreen.append(request);
        addAnswers.append(std::move(done));
        return true;
    }

    QStringList delivered() const override
    {
        QStringList identifiers;
        for (const NotificationRequest &request : onScreen)
            identifiers.append(request.identifier);
        return identifiers;
    }

    void remove(const QStringList &identifiers) override
    {
        removed.append(identifiers);
        onScreen.removeIf([&](const NotificationRequest &request) {
            return identifiers.contains(request.identifier);
        });
    }

    // Gives the oldest waiting authorisation request its answer.
    void answerAuthorization(bool granted)
    {
        const auto answer = authorizationAnswers.takeFirst();
        if (answer)
            answer(granted);
    }

    // Gives the oldest waiting addition its answer.
    void answerAdd(bool shown)
    {
        const auto answer = addAnswers.takeFirst();
        if (answer)
            answer(shown);
    }

    // The user clicks the notification on screen with this identifier; false when none.
    bool click(const QString &identifier)
    {
        for (const NotificationRequest &request : onScreen) {
            if (request.identifier == identifier) {
                const NotificationRequest copy = request;
                if (onActivated) {
                    const auto activated = onActivated;
                    activated(copy.identifier, copy.userInfo);
                }
                return true;
            }
        }
        return false;
    }
};
