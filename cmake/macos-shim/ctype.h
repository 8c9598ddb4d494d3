// macOS declares the locale-taking classifiers as functions (Libc's xlocale/_ctype.h); glibc
// also makes them macros that read its own locale record, which libc++'s macOS branch cannot
// feed. Leave the functions.
#ifndef TAVRIN_MACOS_SHIM_CTYPE_H
#define TAVRIN_MACOS_SHIM_CTYPE_H
#include_next <ctype.h>
#undef isalnum_l
#undef isalpha_l
#undef iscntrl_l
#undef isdigit_l
#undef islower_l
#undef isgraph_l
#undef isprint_l
#undef ispunct_l
#undef isspace_l
#undef isupper_l
#undef isxdigit_l
#undef isblank_l
#undef tolower_l
#undef toupper_l
#endif
