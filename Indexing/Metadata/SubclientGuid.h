// The subclient GUID that names a job's remote file cache, looked up afresh on every call
// through the management database's application view.
#pragma once

#include "base/COzError.h"

#include <cstdint>
#include <string>

// Steps after the id check, which each caller words its own way: Win32 774 when the
// application view fails, 1627 when it has no subclient or the subclient's GUID is empty.
// `guid` is written (possibly empty) once the subclient was found.
COzError LookUpSubclientGUID(uint64_t orbgridID, uint64_t subclientID, std::string& guid);
