// Where the process runs and whom it serves: the central management server, this machine's
// temporary folder, a client's host name and client id. Failures end in a neutral result
// (empty text, 0) and one log line.
#pragma once

#include <string>

// Host name of the central management server (platform roles 4, 2, 1 asked in turn).
std::string getHelmhost();
// Mangled network name of the central management server: its host and client names from the
// first role that gives both, with the ports 8400 and 8402; empty when none does.
std::string getHelmhostMangled();
// The platform's temporary folder, made (mode 0755, with its parents) when missing; the text
// is returned whether or not that succeeds. Empty when the platform has none.
std::string getMyTempDir();
// A client's name (nameOnly) or network host name, mangled when asked; an empty or null
// client means the client this process serves.
std::string getMyHostName(const char* client, bool nameOnly, bool mangled);
// A client's id in the management database, 0 on failure.
unsigned long getMyClientId(const char* client);
