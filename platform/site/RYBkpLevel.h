// Backup level of a job, as the job manager numbers it (1 full, 2 incremental, 4
// differential, 64 and 128 synthetic fulls, 0x20000 a full of another kind, ...).
#pragma once

using RYBkpLevel = unsigned int;
