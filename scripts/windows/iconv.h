/* A small iconv for the Windows build of zbar: conversions into UTF-8 from the character sets
 * a QR code may carry, through the Windows code pages. */
#ifndef TOLVANE_ICONV_H
#define TOLVANE_ICONV_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
typedef void *iconv_t;
iconv_t iconv_open(const char *to, const char *from);
size_t iconv(iconv_t cd, char **in, size_t *in_left, char **out, size_t *out_left);
int iconv_close(iconv_t cd);
#ifdef __cplusplus
}
#endif
#endif
