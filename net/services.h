#pragma once

#include <string_view>

namespace net {

// Resolves a service name to its TCP port from servicesFile, or from a small
// built-in table when that file cannot be read. Returns -1 when unknown.
int lookupService(std::string_view name, const char* servicesFile = "/etc/services");

}  // namespace net
