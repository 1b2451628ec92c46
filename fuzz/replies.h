#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A reply that a handler began, at its offset in a connection's output.
struct Served {
    size_t at;
    bool head;  // a HEAD request: the reply carries no body
};

// Checks that out is a run of well-formed HTTP/1.x replies, each delimited by
// its Content-Length, by chunked framing, or by the end of the output, and
// that nothing follows a raw fault reply or a reply that closes the
// connection. Returns whether the last reply closes the connection.
bool checkReplies(std::string_view out, const std::vector<Served>& served);

// Overwrites every Date value, which changes once a second, with 'x'.
void maskDates(std::string& out);
