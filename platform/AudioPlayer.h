#pragma once

#include <QString>
#include <functional>
#include <optional>

// Plays one recorded clip through the desktop's sound output. One player per clip; the clip
// plays until it ends or the player is destroyed.
class AudioPlayer {
public:
    virtual ~AudioPlayer();

    // Starts playing the clip at `path` from its beginning. Only a regular file is played,
    // never through a symbolic link. Returns the platform's description of why it cannot be
    // played, in English, or nothing when playback has begun.
    virtual std::optional<QString> play(const QString &path) = 0;

    // A failure found only once playback was under way (a clip that does not decode, a lost
    // output device), with its description; called at most once, on the main thread.
    std::function<void(const QString &description)> failed;
};
