#pragma once

#include "platform/Desktop.h"

#include <QObject>
#include <functional>
#include <memory>

// The one place where the Linux backends are built: X11 keys and windows, the AT-SPI bus,
// XTest, Qt's clipboard, the Secret Service, desktop notifications over D-Bus, Qt
// Multimedia's microphone and player, PocketSphinx, FFmpeg's clip encoder and decoder and a
// local-socket single instance.
Desktop linuxDesktop();

// Only the dictation's part of it: Qt Multimedia's microphone and PocketSphinx, with their
// two answers.
void addLinuxSpeech(Desktop &desktop);

// Logout, shutdown and an interrupted terminal turned into a call on the main thread, for as
// long as the returned object lives.
std::unique_ptr<QObject> watchTerminationSignals(std::function<void(int signalNumber)> onSignal);
