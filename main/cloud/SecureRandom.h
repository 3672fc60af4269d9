#pragma once

#include <QByteArray>
#include <functional>
#include <optional>

// Random bytes for secrets (the pairing verifier), taken from the kernel's generator.
namespace SecureRandom {

// `count` bytes, or nothing when the generator fails. Never falls back to a weaker source.
std::optional<QByteArray> bytes(qsizetype count);

// Fills the buffer completely and returns true, or returns false. Tests install a source
// that fails to see that a broken generator stops a pairing before anything is saved;
// an empty function restores the kernel's generator.
using Source = std::function<bool(char *buffer, qsizetype count)>;
void setSource(Source source);

}
