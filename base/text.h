#pragma once

#include <string_view>

// ASCII text helpers for protocol words: header names, tokens, service names.

// True when a equals b without regard to ASCII case.
bool equalFold(std::string_view a, std::string_view b);

// True when the comma-separated list has token, compared without regard to case.
bool hasToken(std::string_view list, std::string_view token);

// s without the spaces and tabs at either end. Inline: every header value
// of every request goes through it.
inline std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}
