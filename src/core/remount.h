#pragma once

// partitionRemount and the counted remount of "/" are declared in core/utilities.h.

// True when `mac` ("aa:bb:cc:dd:ee:ff", either case) begins with one of the board
// maker's prefixes of the Raspberry Pi.
bool isRaspberryPiMAC(const char* mac);

// How the counted remount of "/" looks at and changes the mount. Unit tests put in
// their own so that nothing is ever mounted; nullptr restores the real ones. Also
// forgets the writers counted so far.
struct RootRemountHooks {
    int (*rootIsReadOnly)();  // 1 read-only, 0 writable, -1 failure with errno set
    void (*remount)(const char* path, const char* mode, const char* callerName);
};
void setRootRemountHooks(const RootRemountHooks* hooks);
