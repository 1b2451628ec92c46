#pragma once

namespace sandbox {

// Confines the calling thread, and the threads it starts later, with
// Landlock as far as the kernel's ABI reaches: no file-system access at all
// (version 1 on), no TCP bind or connect (4 on), no signal to a process
// outside the domain and no connect to an abstract Unix socket (6 on).
// Descriptors already open keep working. Needs no_new_privs on the thread.
// Returns the ABI applied, 0 where the kernel has no Landlock or refuses it.
int confineThread();

}  // namespace sandbox
