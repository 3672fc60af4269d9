#include "platform/linux/QtAudioPlayer.h"

#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QUrl>

QtAudioPlayer::QtAudioPlayer() = default;

QtAudioPlayer::~QtAudioPlayer()
{
    if (player_) {
        player_->disconnect();
        player_->stop();
        // The media framework may still deliver an event to it in this turn.
        player_->deleteLater();
    }
    if (output_)
        output_->deleteLater();
}

std::optional<QString> QtAudioPlayer::play(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile())
        return QStringLiteral("not a regular file");
    if (!info.isReadable())
        return QStringLiteral("file not readable");
    if (!player_) {
        player_ = new QMediaPlayer;
        output_ = new QAudioOutput;
        player_->setAudioOutput(output_);
        QObject::connect(player_, &QMediaPlayer::errorOccurred, player_,
                         [this](QMediaPlayer::Error error, const QString &description) {
                             if (error == QMediaPlayer::NoError || reported_)
                                 return;
                             reported_ = true;
                             // Run last, from a copy: the owner may replace this player.
                             if (const auto report = failed)
                                 report(description.isEmpty() ? QStringLiteral("playback failed") : description);
                         });
    }
    player_->setSource(QUrl::fromLocalFile(info.absoluteFilePath()));
    if (player_->error() != QMediaPlayer::NoError)
        return player_->errorString().isEmpty() ? QStringLiteral("playback failed") : player_->errorString();
    player_->play();
    return std::nullopt;
}
