/*
 * Builds the snapshot request from the process's arguments and formats the line that reports which
 * platform features a snapshot run found.
 */
#include "SnapshotRequest.h"

#include "store/ProcessArguments.h"

SnapshotRequest SnapshotRequest::fromProcessArguments()
{
    SnapshotRequest request;
    request.requested = ProcessArguments::has(ProcessArguments::snapshot);
    // Without the snapshot flag, the path, page and subscription status keep their defaults.
    if (!request.requested)
        return request;
    request.path = ProcessArguments::valueAfter(ProcessArguments::snapshot);
    if (const auto page = ProcessArguments::valueAfter(ProcessArguments::page))
        request.page = *page;
    request.subscriptionStatus = ProcessArguments::valueAfter(subscriptionOption);
    return request;
}

QString snapshotPlatformLine(bool globalShortcuts, bool inputAssistance, bool microphone, bool speechRecognition)
{
    // Each flag prints as lowercase true or false, in parameter order.
    const auto flag = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    return QStringLiteral("QA platform: global-shortcuts=%1, input-assistance=%2, microphone=%3, speech-recognition=%4")
        .arg(flag(globalShortcuts), flag(inputAssistance), flag(microphone), flag(speechRecognition));
}
