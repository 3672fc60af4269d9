#pragma once

// The device session store of a test: one TokenStore over the
// keychain the test chose with useKeychain(). Header only, for tests that link tavi_cloud.

#include "cloud/TokenStore.h"
#include "platform/SecretStore.h"

#include <memory>

inline std::shared_ptr<TokenStore> &testTokenStore()
{
    static std::shared_ptr<TokenStore> tokens;
    return tokens;
}

inline std::shared_ptr<SecretStore> &testKeychain()
{
    static std::shared_ptr<SecretStore> keychain;
    return keychain;
}

// The keychain the following gateways, applications and token calls of the test use; null
// forgets it.
inline void useKeychain(std::shared_ptr<SecretStore> keychain)
{
    testKeychain() = keychain;
    testTokenStore() = keychain ? std::make_shared<TokenStore>(std::move(keychain)) : nullptr;
}

inline TokenStore &tokens() { return *testTokenStore(); }
