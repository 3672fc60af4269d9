#pragma once

#include "store/Timestamp.h"

#include <QString>

// The workspace's date text, "M月d日 HH:mm" in the local time zone; "" for a date no calendar
// year holds (only a damaged file has one).
QString workspaceDateText(Timestamp at);
