#pragma once

#include "store/Timestamp.h"

#include <QString>

// The device session that ties this machine to an account. Held only in the keychain.
struct NativeSession {
    QString accessToken;
    QString deviceID;
    QString userID;
    QString workspaceID;
    Timestamp expiresAt;

    friend bool operator==(const NativeSession &, const NativeSession &) = default;
};
