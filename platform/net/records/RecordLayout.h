// Pins a record field to the offset that the peers and callers rely on.
#pragma once

#include <cstddef>

#define RY_RECORD_AT(type, field, off) static_assert(offsetof(type, field) == (off), #type "." #field)
