// A child process that stands on a file system without RENAME_NOREPLACE (NFS): renameat2 with
// flags answers EINVAL there, as such a file system does.
#pragma once

namespace idxtest {

// Whether refuseRenameFlags can work on this machine (the filter is written for x86-64).
bool canRefuseRenameFlags();

// In this (child) process from now on, renameat2 with flags answers EINVAL. False when the
// filter cannot be installed.
bool refuseRenameFlags();

} // namespace idxtest
