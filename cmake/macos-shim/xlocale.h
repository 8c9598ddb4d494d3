// Libc's <xlocale.h>: what libc++ takes from it on macOS. The ctype class bits are those of
// Libc's <_ctype.h> (runetype); the _l functions glibc lacks are declared as Libc declares them.
#ifndef TAVRIN_MACOS_SHIM_XLOCALE_H
#define TAVRIN_MACOS_SHIM_XLOCALE_H
#include <ctype.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wchar.h>
#include <wctype.h>

// One bit per class, all above the low byte, so a mask can test several at once: _CTYPE_A |
// _CTYPE_D is 0x500 and matches letters or digits.
#define _CTYPE_A 0x00000100L
#define _CTYPE_C 0x00000200L
#define _CTYPE_D 0x00000400L
#define _CTYPE_G 0x00000800L
#define _CTYPE_L 0x00001000L
#define _CTYPE_P 0x00002000L
#define _CTYPE_S 0x00004000L
#define _CTYPE_U 0x00008000L
#define _CTYPE_X 0x00010000L
#define _CTYPE_B 0x00020000L
#define _CTYPE_R 0x00040000L

#ifdef __cplusplus
extern "C" {
#endif
// In the formatted calls the locale comes just before the format, since the variable arguments
// must be last; the multibyte calls below take it as their last parameter.
int snprintf_l(char*, size_t, locale_t, const char*, ...);
int asprintf_l(char**, locale_t, const char*, ...);
int sscanf_l(const char*, locale_t, const char*, ...);
int vasprintf_l(char**, locale_t, const char*, va_list);
size_t mbrtowc_l(wchar_t*, const char*, size_t, mbstate_t*, locale_t);
size_t wcrtomb_l(char*, wchar_t, mbstate_t*, locale_t);
int mbtowc_l(wchar_t*, const char*, size_t, locale_t);
size_t mbrlen_l(const char*, size_t, mbstate_t*, locale_t);
size_t mbsrtowcs_l(wchar_t*, const char**, size_t, mbstate_t*, locale_t);
// The first size limits the source bytes read, the second the wide characters stored.
size_t mbsnrtowcs_l(wchar_t*, const char**, size_t, size_t, mbstate_t*, locale_t);
size_t wcsnrtombs_l(char*, const wchar_t**, size_t, size_t, mbstate_t*, locale_t);
wint_t btowc_l(int, locale_t);
int wctob_l(wint_t, locale_t);
struct lconv* localeconv_l(locale_t);
int ___mb_cur_max_l(locale_t);
// This is a function call, not a constant, so it cannot size a static array; the cast turns the
// int result into size_t for comparison with buffer lengths.
#define MB_CUR_MAX_L(x) ((size_t)___mb_cur_max_l(x))
#ifdef __cplusplus
}
#endif
#endif
