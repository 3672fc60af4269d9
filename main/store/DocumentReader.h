#pragma once

#include "Records.h"

#include <QByteArray>
#include <optional>

namespace RecordCoding {

// Reads state.json with simdjson, with the checks and failures of the QJsonObject readers
// (diskStateFromJson): the same keys required, the same JSON types, integers taken the
// same way, the last of two equal keys winning. Gives nothing when simdjson cannot parse
// the text; Qt's parser then decides, since it takes some text simdjson refuses (lone
// surrogate escapes, integers beyond 64 bits, a byte order mark, raw tabs in strings).
std::optional<DiskState> decodeWithSimdjson(const QByteArray &bytes);

}
