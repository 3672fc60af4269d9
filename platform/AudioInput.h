#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QtGlobal>
#include <functional>

// A run of audio samples: 16 kHz, one channel, signed 16-bit. Implicitly shared, so it is
// cheap to hand from one thread to another.
using PcmBuffer = QList<qint16>;

// The default microphone, delivering the format the recogniser takes whatever the device
// itself records in.
//
// Threading: every member is called on the thread that owns the object (the main thread),
// and onBuffer and onFailure are delivered on that same thread, never from inside start()
// or stop(). A QObject so that its owner can release it with deleteLater() from inside one
// of its own callbacks.
class AudioInput : public QObject {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int framesPerBuffer = 1024;

    ~AudioInput() override;

    // Whether there is a device to record from, with a format that has a sample rate and at
    // least one channel. False means "no microphone".
    virtual bool available() const = 0;

    // Opens the device and starts recording. False when it cannot be started; nothing is
    // delivered then. Only called when available() is true.
    virtual bool start() = 0;

    // Stops recording. Nothing more is delivered afterwards, not even a buffer already
    // recorded. Safe to call when not started or already stopped.
    virtual void stop() = 0;

    // What was recorded and not yet delivered, taken now and never delivered: the audio a
    // caller about to stop() would otherwise lose (the end of the last word). Call it right
    // before stop(). Empty by default.
    virtual PcmBuffer takeRecorded();

    // One buffer of framesPerBuffer frames (the last one before a stop may be shorter).
    std::function<void(const PcmBuffer &buffer)> onBuffer;

    // The device stopped or failed while recording, with a description the user reads (a
    // finished Chinese sentence). Nothing is delivered afterwards.
    std::function<void(const QString &description)> onFailure;

protected:
    explicit AudioInput(QObject *parent = nullptr) : QObject(parent) {}
};
