#pragma once

// 0 when `port` is a valid port text (decimal digits only, 0 to 65535; the empty text
// passes, callers test for it themselves), -1 otherwise (logged).
int validatePort(const char* port);

// The major and minor numbers of the run-time TLS library; both 0 when unreadable.
void getOpenSslVersion(int* major, int* minor);
