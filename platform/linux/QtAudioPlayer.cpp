/*
 * Plays a local file through one media player and audio output, made on the first call and reused
 * by later ones. A path is refused unless it is a readable regular file and not a symbolic link.
 * An error the player raises at once comes back as the return value; one raised later goes to the
 * failed callback, at most once, since m_reported is set and never cleared here.
 */
#include "platform/linux/QtAudioPlayer.h"

#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QUrl>

QtAudioPlayer::QtAudioPlayer() = default;

QtAudioPlayer::~QtAudioPlayer()
{
    if (m_player) {
        // Disconnecting first keeps the error lambda, which captures this, from running once this
        // object is gone.
        m_player->disconnect();
        m_player->stop();
        // The media framework may still deliver an event to it in this turn.
        m_player->deleteLater();
    }
    if (m_output)
        m_output->deleteLater();
}

std::optional<QString> QtAudioPlayer::play(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile())
        return QStringLiteral("not a regular file");
    if (!info.isReadable())
        return QStringLiteral("file not readable");
    if (!m_player) {
        m_player = new QMediaPlayer;
        m_output = new QAudioOutput;
        m_player->setAudioOutput(m_output);
        // The player is the connection's context, so the lambda is dropped together with the
        // player.
        QObject::connect(m_player, &QMediaPlayer::errorOccurred, m_player,
                         [this](QMediaPlayer::Error error, const QString &description) {
                             if (error == QMediaPlayer::NoError || m_reported)
                                 return;
                             m_reported = true;
                             // Run last, from a copy: the owner may replace this player.
                             if (const auto report = failed)
                                 report(description.isEmpty() ? QStringLiteral("playback failed") : description);
                         });
    }
    m_player->setSource(QUrl::fromLocalFile(info.absoluteFilePath()));
    if (m_player->error() != QMediaPlayer::NoError)
        return m_player->errorString().isEmpty() ? QStringLiteral("playback failed") : m_player->errorString();
    m_player->play();
    return std::nullopt;
}
