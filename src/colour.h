// colour.h: 8-bit RGBA pixels converted from one ICC profile to another
// (by default to sRGB) with Little CMS. colour.cpp calls only the C
// library and Little CMS (liblcms2); nothing of the library above it.
//
// The rule, for every conversion:
//   Little CMS 2 (cmsCreateTransformTHR), 8 bits per channel in and out
//   (TYPE_RGBA_8 on both sides), perceptual intent, no black-point
//   compensation, dwFlags cmsFLAGS_NOCACHE | cmsFLAGS_COPY_ALPHA: alpha is
//   copied as it is, and each pixel's colour depends on that pixel alone
//   (no one-pixel cache), so the bytes do not depend on how the pixels
//   are split into runs or threads. The destination by default is Little
//   CMS's own sRGB (cmsCreate_sRGBProfileTHR). Little CMS picks its own
//   optimised evaluation of the transform from the profiles and these
//   flags alone; the bytes are those of the Little CMS build the library
//   runs with (Debian 12: 2.14).
//   Each transform has a Little CMS context of its own, with a silent
//   error handler and an allocator that holds at most COLOUR_MEMORY_MAX
//   bytes at once: a large request (64 KiB or more) beyond it is refused,
//   a small one is served but spoils the transform, and a small one that
//   malloc cannot serve comes from a 2 MiB reserve set aside first (Little
//   CMS 2.14 does not survive every failed small allocation). A transform
//   during whose making any request passed the limit or failed is not
//   used, even when Little CMS made one: it may then have left out an
//   optimisation, and the bytes must not depend on the memory at hand.
//   Plugins a host registered with Little CMS's global context are not
//   used.
//
// Profiles are outside bytes: before Little CMS sees one it must be at
// most COLOUR_PROFILE_MAX bytes, at least 132, declare a size (its first
// four bytes) of at least 132 and at most the bytes there are, carry
// "acsp" at offset 36, major version 2 or 4, device class input, display,
// output or colour space ("scnr", "mntr", "prtr", "spac"), data colour
// space RGB and connection space XYZ or Lab, and a tag table whose count
// fits the declared size and whose every tag lies after the table and
// within the declared size. A profile that fails these checks, that Little
// CMS will not open, or from which it builds no transform (CMYK, grey, a
// device link, a broken or hostile one, one needing more memory than the
// limit) is ignored: the pixels stay as they are.
#pragma once

#include <stddef.h>

enum {
    COLOUR_PROFILE_MAX = 4 << 20,
    COLOUR_MEMORY_MAX = 64 << 20,
};

// What colour_open and colour_to_srgb return.
enum { COLOUR_NOMEM = -1, COLOUR_IGNORED = 0, COLOUR_OK = 1 };

struct colour_transform;

// Whether the profile passes the checks above (Little CMS is not called).
int colour_profile_usable(const unsigned char *icc, size_t n);

// The transform from the RGB profile src to the RGB profile dst, either
// NULL for Little CMS's sRGB. COLOUR_OK with *t set; COLOUR_IGNORED when either
// profile is ignored by the rules above; COLOUR_NOMEM when memory ran out
// (not the limit, which ignores the profile). *t is NULL unless COLOUR_OK.
int colour_open(const unsigned char *src, size_t src_n, const unsigned char *dst, size_t dst_n,
                colour_transform **t);
// Converts count RGBA pixels in place. A transform may be applied by
// several threads at once; each pixel's result is the same whichever runs
// it, and in whatever runs the pixels come.
void colour_apply(const colour_transform *t, unsigned char *pixels, size_t count);
void colour_close(colour_transform *t);

// width x height packed RGBA pixels converted in place from the profile
// icc to sRGB: colour_open, colour_apply, colour_close. Returns as
// colour_open does; the pixels change only with COLOUR_OK.
int colour_to_srgb(const unsigned char *icc, size_t n, unsigned char *pixels, int width, int height);
