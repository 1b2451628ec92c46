#pragma once

#include <string>

// The system's description of errnum in lower case, as error texts show it:
// "address already in use". It never depends on the locale.
std::string systemText(int errnum);
