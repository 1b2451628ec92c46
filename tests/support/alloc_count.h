#pragma once

#include <cstddef>

// How many times operator new has run in this process: a test takes the
// difference around the code that must not allocate.
size_t allocationCount();
