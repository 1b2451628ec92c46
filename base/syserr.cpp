#include "base/syserr.h"

#include <string.h>

std::string systemText(int errnum) {
    // The untranslated description: no locale or message catalogue is read,
    // which keeps the static binary small and the texts the same everywhere.
    const char* desc = ::strerrordesc_np(errnum);
    std::string text = desc != nullptr ? desc : "errno " + std::to_string(errnum);
    for (char& ch : text) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return text;
}
