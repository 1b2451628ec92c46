#pragma once

#include <sys/types.h>

// True when stream, the text of JOURNAL_STREAM ("DEVICE:INODE", two decimal
// numbers), names the file with device dev and inode ino: a descriptor open on
// that file writes to the journal. False for no text or a malformed one.
bool isJournalStream(const char* stream, dev_t dev, ino_t ino);
