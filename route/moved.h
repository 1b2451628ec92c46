#pragma once

#include "http/madetext.h"

// The 301 to a clean path: its Location and the link of its body, made a
// piece at a time from the clean path and the query, as a target of a
// megabyte makes several of them.
namespace route {

// Both make from the same source: the clean path, then '?' and the query
// when the query is not empty.
//
// The Location: the path with escapePathInto's escapes, then the rest as it
// is.
extern const http::Recipe& movedLocation;

// The body of a 301 to GET: the Location, HTML-escaped, in a link.
extern const http::Recipe& movedLink;

}  // namespace route
