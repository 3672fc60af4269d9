#include "QtAudioInput.h"

QtAudioInput::QtAudioInput(QObject *parent) : AudioInput(parent) {}
QtAudioInput::~QtAudioInput() = default;
bool QtAudioInput::deviceExists() { return false; }
bool QtAudioInput::available() const { return false; }
bool QtAudioInput::start() { return false; }
void QtAudioInput::stop() {}
