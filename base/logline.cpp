#include "base/logline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/journal.h"

namespace {

// The journal's priority prefix for an error (LOG_ERR); empty where standard
// error is not the journal's stream.
const char* fatalPrefix = "";

// Writes all of s to standard error, retrying short writes and EINTR. Any
// other failure drops the rest of the line: there is nowhere to report it.
void writeAll(const char* s, size_t n) {
    while (n > 0) {
        ssize_t k = ::write(STDERR_FILENO, s, n);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return;
        }
        s += k;
        n -= static_cast<size_t>(k);
    }
}

size_t stamp(char* buf, size_t cap) {
    time_t now = ::time(nullptr);

    struct tm tm {};

    ::localtime_r(&now, &tm);
    return ::strftime(buf, cap, "%Y/%m/%d %H:%M:%S ", &tm);
}

void emit(const char* prefix, const char* fmt, va_list ap) {
    char buf[1024];
    size_t n = std::strlen(prefix);
    std::memcpy(buf, prefix, n);
    n += stamp(buf + n, sizeof buf - n);
    va_list again;
    va_copy(again, ap);
    int m = std::vsnprintf(buf + n, sizeof buf - n, fmt, ap);
    if (m < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(m) < sizeof buf - n - 1) {
        n += static_cast<size_t>(m);
        if (buf[n - 1] != '\n') {
            buf[n++] = '\n';
        }
        va_end(again);
        writeAll(buf, n);
        return;
    }
    // Too long for the stack: build it whole on the heap.
    std::string line(buf, n);
    line.resize(n + static_cast<size_t>(m) + 1);
    std::vsnprintf(line.data() + n, static_cast<size_t>(m) + 1, fmt, again);
    va_end(again);
    line.resize(n + static_cast<size_t>(m));
    if (line.back() != '\n') {
        line.push_back('\n');
    }
    writeAll(line.data(), line.size());
}

// Writes one line with prefix before its date and time.
void emitLine(const char* prefix, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void emitLine(const char* prefix, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(prefix, fmt, ap);
    va_end(ap);
}

}  // namespace

void logLine(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit("", fmt, ap);
    va_end(ap);
}

void logFatal(const Error& err) {
    logFatal(err.text().c_str());
}

void logFatal(const char* text) {
    emitLine(fatalPrefix, "%s", text);
    ::_exit(1);
}

void markFatalLinesForJournal() {
    struct stat st {};

    if (::fstat(STDERR_FILENO, &st) == 0 &&
        isJournalStream(std::getenv("JOURNAL_STREAM"), st.st_dev, st.st_ino)) {
        fatalPrefix = "<3>";
    }
}
