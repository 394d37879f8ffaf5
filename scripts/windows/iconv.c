/* A small iconv for the Windows build of zbar: conversions between the character sets a QR code
 * may carry, through MultiByteToWideChar and WideCharToMultiByte. Each call converts the whole
 * input it is given, as zbar's text decoder calls it. */
#include "iconv.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* The two Windows code pages chosen at iconv_open; each iconv_t handed out points to one of these
   and is freed by iconv_close. */
struct converter {
    UINT from;
    UINT to;
};

/* Names compare equal ignoring '-', '_' and ASCII case: "utf8" matches "UTF-8", and "iso_8859_1"
   matches "ISO8859-1". */
static int same_name(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        while (*a == '-' || *a == '_') ++a;
        while (*b == '-' || *b == '_') ++b;
        char x = *a >= 'a' && *a <= 'z' ? (char)(*a - 32) : *a;
        char y = *b >= 'a' && *b <= 'z' ? (char)(*b - 32) : *b;
        if (x != y) return 0;
        if (!x) return 1;
    }
}

static UINT code_page(const char *name)
{
    static const struct { const char *name; UINT page; } pages[] = {
        {"UTF-8", CP_UTF8}, {"ISO8859-1", 28591}, {"ISO-8859-1", 28591}, {"LATIN1", 28591},
        {"ISO8859-2", 28592}, {"ISO8859-3", 28593}, {"ISO8859-4", 28594}, {"ISO8859-5", 28595},
        {"ISO8859-6", 28596}, {"ISO8859-7", 28597}, {"ISO8859-8", 28598}, {"ISO8859-9", 28599},
        {"ISO8859-13", 28603}, {"ISO8859-15", 28605}, {"SJIS", 932}, {"SHIFT-JIS", 932},
        {"BIG5", 950}, {"BIG-5", 950}, {"GB18030", 54936}, {"GBK", 936}, {"EUC-KR", 51949},
        {"CP437", 437}, {"WINDOWS-1252", 1252}, {"ASCII", 20127}, {"US-ASCII", 20127},
    };
    for (size_t i = 0; i < sizeof pages / sizeof pages[0]; ++i)
        if (same_name(name, pages[i].name)) return pages[i].page;
    /* Zero means the name is not in the table, and iconv_open then refuses it. */
    return 0;
}

iconv_t iconv_open(const char *to, const char *from)
{
    UINT to_page = code_page(to), from_page = code_page(from);
    /* Both names must be known; failure follows iconv's convention of errno plus (iconv_t)-1. */
    if (!to_page || !from_page) {
        errno = EINVAL;
        return (iconv_t)-1;
    }
    struct converter *c = malloc(sizeof *c);
    if (!c) {
        errno = ENOMEM;
        return (iconv_t)-1;
    }
    c->from = from_page;
    c->to = to_page;
    return c;
}

size_t iconv(iconv_t cd, char **in, size_t *in_left, char **out, size_t *out_left)
{
    struct converter *c = cd;
    /* No input pointer and empty input both succeed at once with nothing converted, which also
       answers a call that passes no input. */
    if (!in || !*in || !*in_left) return 0;
    /* The Windows conversion calls take int lengths, so larger input is refused. */
    if (*in_left > 0x7fffffff) {
        errno = E2BIG;
        return (size_t)-1;
    }
    /* Invalid bytes make the conversion fail only for UTF-8 and GB18030 sources; the other pages
       convert without that check. */
    DWORD strict = c->from == CP_UTF8 || c->from == 54936 ? MB_ERR_INVALID_CHARS : 0;
    /* Each step runs twice: first to learn the size, then to write. */
    int wide = MultiByteToWideChar(c->from, strict, *in, (int)*in_left, NULL, 0);
    if (wide <= 0) {
        errno = EILSEQ;
        return (size_t)-1;
    }
    WCHAR *buffer = malloc((size_t)wide * sizeof(WCHAR));
    if (!buffer) {
        errno = ENOMEM;
        return (size_t)-1;
    }
    MultiByteToWideChar(c->from, strict, *in, (int)*in_left, buffer, wide);
    int bytes = WideCharToMultiByte(c->to, 0, buffer, wide, NULL, 0, NULL, NULL);
    if (bytes <= 0) {
        free(buffer);
        errno = EILSEQ;
        return (size_t)-1;
    }
    /* The result is written whole or not at all: when it does not fit, nothing is written and the
       pointers stay where they were. */
    if ((size_t)bytes > *out_left) {
        free(buffer);
        errno = E2BIG;
        return (size_t)-1;
    }
    WideCharToMultiByte(c->to, 0, buffer, wide, *out, bytes, NULL, NULL);
    free(buffer);
    *in += *in_left;
    *in_left = 0;
    *out += bytes;
    *out_left -= (size_t)bytes;
    /* Success has consumed all the input and reports no irreversible conversions. */
    return 0;
}

int iconv_close(iconv_t cd)
{
    free(cd);
    return 0;
}
