// The role of this machine for the installed instance the process serves.
#pragma once

// 1 the central management server, 2 a media server, 4 a client (the first role installed, in
// that order), 0 none of them.
int localPlatformRole();
