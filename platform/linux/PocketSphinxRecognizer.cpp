#include "PocketSphinxRecognizer.h"

PocketSphinxRecognizer::PocketSphinxRecognizer(const QString &language, QObject *parent) : SpeechRecognizer(parent) {}
PocketSphinxRecognizer::~PocketSphinxRecognizer() = default;
std::optional<QString> PocketSphinxRecognizer::modelFolder(const QString &) { return std::nullopt; }
bool PocketSphinxRecognizer::installed() { return false; }
bool PocketSphinxRecognizer::available() const { return false; }
bool PocketSphinxRecognizer::supportsOnDevice() const { return true; }
void PocketSphinxRecognizer::start(bool, bool) {}
void PocketSphinxRecognizer::append(const PcmBuffer &) {}
void PocketSphinxRecognizer::endAudio() {}
void PocketSphinxRecognizer::cancel() {}
void PocketSphinxRecognizer::deliver(quint64, const std::optional<SpeechResult> &, const std::optional<QString> &) {}
