// The input session: opening, the hot-key gestures, dictation and its result.
#include "AppController.h"

void AppController::showQuil(QuilMode mode, bool start, const QString &prefill, const QString &context,
                             const QString &sourceID, const QString &contextType, const QString &sourceLabel)
{
    Q_UNUSED(mode) Q_UNUSED(start) Q_UNUSED(prefill) Q_UNUSED(context) Q_UNUSED(sourceID) Q_UNUSED(contextType)
    Q_UNUSED(sourceLabel)
    notice(unavailableText);
}

void AppController::cancelQuil() {}
