// values.cpp: option values from text, as the tool and the bindings give
// them: integers, flags, names and colours (CSS names included). Calls
// nothing else of the library.
#pragma once

#include <stdint.h>

// A decimal int, the whole text (no sign-only, no spaces, no overflow).
int parse_int_text(const char *text, int64_t *value);
// 1, 0, true, false, yes, no, on, off in any ASCII case.
int parse_flag_text(const char *text, int *value);
// #rgb, #rgba, #rrggbb, #rrggbbaa, r,g,b[,a] (decimal 0..255), "transparent"
// or a CSS named colour, in any ASCII case; the library's 0xRRGGBBAA.
int parse_colour_text(const char *text, uint32_t *value);
// ASCII case-insensitive equality: a locale must not change what a name means.
int same_name(const char *a, const char *b);
