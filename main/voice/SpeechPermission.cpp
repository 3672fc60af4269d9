#include "SpeechPermission.h"


#include <QCoreApplication>
#include <QTimer>

void SpeechPermission::request(std::function<void()> completion)
{
    // Neither is a permission the user grants here, so there is nothing to wait for; the
    // completion still comes later, as a caller of an asking desktop would expect.
    QTimer::singleShot(0, QCoreApplication::instance(), [completion = std::move(completion)] {
        if (completion)
            completion();
    });
}
