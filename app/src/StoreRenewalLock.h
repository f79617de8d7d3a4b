#pragma once

#include <string>

#include "app/StoreReading.h"
#include "app/UserInterface.h"

// Takes the renewal lock of one store (StoreLock) before a renewal reads it, so that what
// it reads is what it changes; held by `reading` to the end of the run. `key` names the
// store for the lock, `storeName` for people. Waits up to 30 s for another renewal, telling
// the person once; then the run stops with "another renewal of STORE is running" (false).
// A run that only shows proposals takes no lock. Without a folder of the user's own for
// the lock, the run goes on unlocked, with a warning event.
bool LockStoreForRenewal(const std::string& key, const std::string& storeName, UserInterface& ui,
                         StoreReading& reading);

// The store's path as a lock key: the same file or folder however it was named (links
// followed, "." and ".." gone); the path itself when it cannot be resolved.
std::string StoreLockPath(const std::string& path);
