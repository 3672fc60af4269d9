#include "SpeechPermission.h"

#include "platform/linux/PocketSphinxRecognizer.h"
#include "platform/linux/QtAudioInput.h"

#include <QCoreApplication>
#include <QTimer>

namespace SpeechPermission {

bool microphone()
{
    return QtAudioInput::deviceExists();
}

bool recognition()
{
    return PocketSphinxRecognizer::installed();
}

void request(std::function<void()> completion)
{
    // Neither is a permission the user grants here, so there is nothing to wait for; the
    // completion still comes later, as a caller of an asking desktop would expect.
    QTimer::singleShot(0, QCoreApplication::instance(), [completion = std::move(completion)] {
        if (completion)
            completion();
    });
}

} // namespace SpeechPermission
