#pragma once

#include "platform/AudioPlayer.h"

#include <QPointer>

class QAudioOutput;
class QMediaPlayer;

// A clip played with Qt Multimedia's media player into the desktop's default sound output.
// Qt 6.4 decodes through GStreamer on Linux: AAC in MPEG-4 needs its demuxer (good plug-ins)
// and an AAC decoder (libav plug-in).
class QtAudioPlayer final : public AudioPlayer {
public:
    QtAudioPlayer();
    ~QtAudioPlayer() override;

    std::optional<QString> play(const QString &path) override;

private:
    // Owned here; QPointer because the media framework may outlive nothing of ours, but a
    // delayed error signal must not reach a player that is gone.
    QPointer<QMediaPlayer> m_player;
    QPointer<QAudioOutput> m_output;
    bool m_reported = false;
};
