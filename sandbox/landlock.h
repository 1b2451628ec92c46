#pragma once

namespace sandbox {

// A Landlock ruleset that refuses, as far as the kernel's ABI reaches, all
// file-system access (version 1 on), TCP bind and connect (4 on), signals to
// a process outside the domain and connects to abstract Unix sockets (6 on).
struct Ruleset {
    int fd = -1;  // -1 where the kernel has no Landlock or refuses the ruleset
    int abi = 0;
};

// Makes the ruleset; the caller closes its descriptor.
Ruleset makeRuleset();

// Confines the calling thread, and the threads it starts later, to r.
// Descriptors already open keep working. Needs no_new_privs on the thread.
// Returns r's ABI, 0 where there is no ruleset or the kernel refuses it.
int restrictThread(const Ruleset& r);

// Makes the ruleset, confines the calling thread to it and closes it.
int confineThread();

}  // namespace sandbox
