#pragma once

#include "JsonWriter.h"
#include "Records.h"

#include <QByteArray>
#include <QJsonObject>

// Field-by-field JSON coding of the records. Keys are the field names; optional fields are
// left out when absent. MemoryEntry is read leniently (missing keys take defaults); every
// other record strictly. A present key of the wrong JSON type fails every reader. Readers
// throw PlatformFailure.
namespace RecordCoding {

QJsonObject toJson(const MemoryEntry &memory);
QJsonObject toJson(const TaskSource &source);
QJsonObject toJson(const AgentTask &task);
QJsonObject toJson(const DesktopSettings &settings);
QJsonObject toJson(const DiskState &state);

// The same objects as toJson(), written straight into `writer` with no tree in between.
void write(JsonText::Writer &writer, const MemoryEntry &memory);
void write(JsonText::Writer &writer, const TaskSource &source);
void write(JsonText::Writer &writer, const AgentTask &task);
void write(JsonText::Writer &writer, const DesktopSettings &settings);
void write(JsonText::Writer &writer, const DiskState &state);

MemoryEntry memoryFromJson(const QJsonObject &object);
TaskSource taskSourceFromJson(const QJsonObject &object);
AgentTask taskFromJson(const QJsonObject &object);
DesktopSettings settingsFromJson(const QJsonObject &object);
DiskState diskStateFromJson(const QJsonObject &object);

// The bytes of state.json: pretty printed, keys sorted, written in one pass.
QByteArray encodeDocument(const DiskState &state);
// The same, with room for `expectedSize` bytes made up front (the size of the last
// document is a good guess) so a large document is not copied as its buffer grows.
QByteArray encodeDocument(const DiskState &state, qsizetype expectedSize);
// Throws when the bytes are not a complete, well-typed document.
DiskState decodeDocument(const QByteArray &bytes);

}
