#pragma once

#include "platform/AudioPlayer.h"

#include <QStringList>
#include <memory>

// What the fake players of one test were asked to play, and how the next ones answer.
struct FakePlaybackLog {
    // play() refuses with this description.
    std::optional<QString> refusal;
    QStringList played;
    int alive = 0;
};

// A player that plays nothing and remembers what it was asked to play.
class FakeAudioPlayer final : public AudioPlayer {
public:
    explicit FakeAudioPlayer(std::shared_ptr<FakePlaybackLog> log) : log_(std::move(log)) { ++log_->alive; }
    ~FakeAudioPlayer() override { --log_->alive; }

    std::optional<QString> play(const QString &path) override
    {
        if (log_->refusal)
            return log_->refusal;
        log_->played << path;
        return std::nullopt;
    }

private:
    std::shared_ptr<FakePlaybackLog> log_;
};
