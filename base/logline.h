#pragma once

#include "base/error.h"

// Writes one line to standard error: the local date and time
// ("2006/01/02 15:04:05 "), the message formatted printf-style, and a newline
// unless the message ends in one. The line goes out in a single write, so
// lines from different threads never mix. A line that cannot be written (a
// reader that has gone, a full disk, a closed descriptor) is lost and the
// caller goes on; for a gone reader to cost no more than that, the process
// must ignore SIGPIPE.
void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Logs err's text and ends the process at once with exit status 1.
[[noreturn]] void logFatal(const Error& err);
[[noreturn]] void logFatal(const char* text);

// Looks once whether standard error is the journal's stream (JOURNAL_STREAM
// names it). If so, each fatal line from now on begins with the journal's
// priority prefix for an error, "<3>", which the journal takes off and keeps
// as the line's priority: the line a reader sees is unchanged, and
// `journalctl -p err` finds it. Anywhere else every byte stays as it was. Call
// it before the sandbox closes, which refuses the look.
void markFatalLinesForJournal();
