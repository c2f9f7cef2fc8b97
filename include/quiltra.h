/* quiltra - compose image files: overlay, blend, join, contact sheet.

   One call per job. Each operation reads its input files (JPEG, PNG or BMP,
   recognised by their first bytes), decodes them to 8-bit RGBA, builds a
   canvas, writes it to output_path and returns 1, or returns 0 and leaves a
   one-line reason in quiltra_last_error().

       if (!quiltra_overlay("photo.jpg", "logo.png", "out.png", 20, 20, 0.8f))
           fprintf(stderr, "quiltra: %s\n", quiltra_last_error());

   Pixels
     8-bit R, G, B, A, straight (not premultiplied) alpha, origin at the
     top-left, rows packed without padding. Pixels that no input covers are
     transparent black (0, 0, 0, 0), or the background of the _ex forms'
     options.

   Output format
     Chosen by the text after the last '.' of output_path, ignoring ASCII
     case: "jpg" or "jpeg" (quality 90, alpha dropped), "png" (RGBA), "bmp"
     (32 bits with alpha). Any other extension, or none, falls back to the
     format of an input, as each operation says below. The _ex forms also
     take the format as a value and write to memory (see "Output").

   Untrusted input
     Every input is checked before the decoder sees it, and the decoder's
     memory is zero-filled and budgeted by the image's declared size, so no
     file can crash the host, leak heap or stack bytes into pixels, or make
     it allocate far beyond its size. A file whose bytes cannot back its
     declared size (a JPEG with less than one bit of entropy-coded data per
     8x8 block, a BMP with rows missing, a PNG chunk running past the end) is
     refused with "cannot decode %s (REASON)", as are malformed Huffman tables
     and progressive JPEGs that revisit coefficients without end. Palette
     indices beyond a short palette come out opaque black, an OS/2 BMP's
     short palette is read as written, and a Motion-JPEG frame without
     Huffman tables decodes with the standard ones. Otherwise every file
     that the stb codec decodes decodes to the same pixels, iPhone PNGs
     (a CgBI chunk, raw deflate data) included. The library always calls its
     own copy of the codec, also in a host that links another copy of stb
     under the same names; the host's own calls reach the host's copy.

   PNG compression
     PNG files are deflated by libdeflate. The codec's exported setting
     stbi_write_png_compression_level keeps its meaning as an effort level
     (higher packs harder and slower; default 8) and picks libdeflate's level
     as the setting minus 4, limited to 1..12: 5 or less gives 1, the default
     8 gives 4, 16 or more gives 12. The exported stbi_zlib_compress uses the
     same mapping. Only the compressed bytes depend on it, never the pixels.
     The _ex forms take the same level per call (options->png_effort).

   Messages
     Every failure sets exactly one message (at most 511 bytes); paths are
     inserted byte for byte. The loader's messages, shared by all operations:
       "cannot read %s"                  missing, empty, unreadable, >= 2 GiB,
                                         or no regular file (a FIFO or device
                                         is refused at once, never waited on)
       "unsupported image format: %s"    not JPEG, PNG or BMP by signature
       "cannot decode %s (%s)"           the decoder's short reason
     A successful call leaves the text empty. Each message also sets an
     error code (see "Messages and codes" below).

   Output file
     Written whole or not at all. The image goes into a new file in the
     output's directory, which replaces output_path by renaming only once
     every byte is written; any failure (a full disk, a file-size limit)
     removes it and leaves an existing file as it was, so output_path may
     name one of the inputs. On Linux the new file is unnamed (O_TMPFILE)
     until it is complete, so a process killed while writing leaves nothing
     behind; a new name is linked in directly, while an existing file is
     replaced by linking the complete file under a hidden name
     (".quiltra-<16 hex digits>.tmp") and renaming that over it, and only a
     kill between those two steps can leave the hidden file. Where the file
     system refuses unnamed files (some network, FUSE and FAT file systems),
     or the process can link none (no /proc, no privilege), the hidden file
     is created at the start instead, and a killed process leaves it. The
     new file is opened relative to its directory, so its name never
     lengthens the path. The replacement keeps the old file's permission
     bits (and its owner, where the process may give it away); a new file
     gets 0666 less the umask. A symbolic link is followed to the file it
     names and stays a link; devices and FIFOs, such as /dev/null, are
     written directly. So the directory must be writable, even when the
     file in it is, and a file the caller may not write is not replaced.
     Several calls may write one output_path at once, in threads or
     processes: each succeeds, and the file is the whole output of one of
     them (the last rename wins).

     Durability. By default nothing is flushed: once the call returns,
     other processes see the new file whole or the old one, never a mix,
     but after a power loss or system crash some file systems may hold the
     old file, or an empty or partial new one. With the durable option the
     file is flushed to stable storage (fsync) before its rename and the
     directory after it, so once the call returns the new file survives a
     crash; should the directory's flush fail, the call fails although the
     new file is in place, and a directory that cannot be opened for reading
     fails a durable call before anything is written. Devices and FIFOs are
     never flushed.

     A canvas beyond the writer's limits is refused before anything is
     opened: JPEG takes at most 65500 pixels a side (the largest libjpeg and
     most decoders read; the format's 16-bit fields would hold 65535) and
     2^31 bytes of RGBA, PNG rows of 4 w + 1 bytes totalling just under 2^31
     (with room for the deflate stream to store them), BMP 4 w h + 122 bytes
     below 2^31. Each of these failures is the operation's "cannot write",
     with errno EFBIG.

     A file-size limit (RLIMIT_FSIZE) makes the kernel send SIGXFSZ to a
     process whose write passes it, and that signal kills a process that
     does not ignore or catch it, before the library can report anything.
     A C host that may run under such a limit ignores it first
     (signal(SIGXFSZ, SIG_IGN), as the quiltra tool does); the write then
     fails with EFBIG and the call with "cannot write".

   Threads
     The library starts no threads and keeps no state between calls except
     the last error (text, code and errno), which is kept per thread: each
     thread reads the message of its own last call. */
#ifndef QUILTRA_H
#define QUILTRA_H

#include <stddef.h>
#include <stdint.h>

#define QUILTRA_VERSION_MAJOR 0
#define QUILTRA_VERSION_MINOR 2
#define QUILTRA_VERSION_PATCH 0
#define QUILTRA_VERSION_STRING "0.2.0"  /* the three numbers above, as text */

#ifndef QUILTRA_API
#  if defined(QUILTRA_BUILDING) && (defined(__GNUC__) || defined(__clang__))
#    define QUILTRA_API __attribute__((visibility("default")))
#  else
#    define QUILTRA_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Empties the last-error text and returns 1. Optional; cannot fail. */
QUILTRA_API int quiltra_init(void);

/* Empties the last-error text. Optional; releases nothing. */
QUILTRA_API void quiltra_cleanup(void);

/* The calling thread's last-error text: never NULL, the same pointer on
   every call from that thread, empty after a success. Do not free it. */
QUILTRA_API const char *quiltra_last_error(void);

/* Composites the image at overlay_path over the one at base_path with its
   top-left pixel at column x, row y, and writes output_path.

   The base sits at the top-left of the canvas; the canvas grows right and
   down to hold the whole overlay (never left or up: parts at negative
   coordinates are cut off). opacity is clamped to 0..1 and scales the
   overlay's alpha; compositing is source-over on straight alpha in double
   precision. Output format fallback: the overlay image's format.

   Failures: "overlay: NULL input/output", the loader's messages (base
   first), "overlay: out of memory" (also when x + overlay width or
   y + overlay height leaves the int range), "overlay: cannot write %s". */
QUILTRA_API int quiltra_overlay(const char *base_path, const char *overlay_path,
                                const char *output_path, int x, int y,
                                float opacity);

/* Cross-fades two images: every channel, alpha included, becomes
   b * alpha + a * (1 - alpha), on a canvas as large as the larger of both,
   top-left corners together; where an image does not reach it counts as
   (0, 0, 0, 0). alpha (the weight of path_b) is clamped to 0..1. Output
   format fallback: path_b's format.

   Failures: "blend: NULL input/output", the loader's messages,
   "blend: out of memory", "blend: cannot write %s". */
QUILTRA_API int quiltra_blend(const char *path_a, const char *path_b,
                              const char *output_path, float alpha);

/* Joins count images in list order: direction 0 side by side (top
   aligned), 1 stacked (left aligned). Output format fallback: the last
   image's format.

   Failures, checked in this order: "concat: NULL images/output",
   "concat: count must be >= 1",
   "concat: direction must be 0 (horizontal) or 1 (vertical)"; then while
   loading in order, "concat: images[%d] is NULL" or the loader's messages;
   "concat: empty result" (no pixels), "concat: out of memory" (also when
   the joined side leaves the int range), "concat: cannot write %s". */
QUILTRA_API int quiltra_concat(const char *const *images, int count,
                               const char *output_path, int direction);

/* Lays count images out row by row in square cells of cell_size pixels,
   columns to a row. An image larger than its cell is shrunk by nearest
   neighbour until its larger side equals cell_size (never enlarged), then
   centred; pixels are copied as values, alpha included. Output format
   fallback: the last image's format.

   Failures, checked in this order: "grid: NULL images/output",
   "grid: count must be >= 1", "grid: columns must be >= 1",
   "grid: cell_size must be > 0"; then while loading in order,
   "grid: images[%d] is NULL" or the loader's messages; after every input
   has loaded, "grid: out of memory" (canvas too large for memory or the
   int range, or an image with a side of 0); "grid: cannot write %s". */
QUILTRA_API int quiltra_grid(const char *const *images, int count,
                             const char *output_path, int columns,
                             int cell_size);

/* ---------------------------------------------------------------------------
   Images in memory, options, error codes.

   Each operation also has an _ex form that takes its inputs as
   quiltra_image records (a file, encoded bytes in memory, or raw RGBA
   pixels), writes a file or a block of memory, and takes options. With
   path inputs, a path output and NULL (or all-zero) options it gives
   exactly the file and the message of the plain function above; the plain
   functions are that call.

       quiltra_image photo = {NULL, upload, upload_size, 0, 0, 0};
       quiltra_image logo = {"logo.png", NULL, 0, 0, 0, 0};
       quiltra_output out = {NULL, QUILTRA_JPEG, NULL, 0, 0, 0};
       if (quiltra_overlay_ex(&photo, &logo, &out, 20, 20, 0.8f, NULL)) {
           send(out.data, out.size);
           quiltra_free(out.data);
       }

   Inputs
     A file (path set: data, size and the sides are ignored); encoded
     JPEG, PNG or BMP bytes (path NULL, width 0), which go through the same
     signature check, guards and memory budget as a file's bytes; or raw
     8-bit straight RGBA pixels (path NULL, width > 0), used as given. A raw
     image needs width and height >= 1, a stride of 0 (rows of 4 * width
     bytes) or >= 4 * width, and size >= stride * (height - 1) + 4 * width;
     bytes between rows are never read. The caller's bytes are only read,
     during the call.

     Where a message names a file, an input from memory is named
     "<memory #i>", i being its place in the call: overlay base 0, top 1;
     blend a 0, b 1; concat and grid the list index; probe 0.

     A raw image has no format: the output-format fallback of each
     operation passes over it to the next input that has one (overlay: the
     top, then the base; blend: b, then a; concat and grid: the last image
     with a format). When no input has a format the output is PNG.

   Output
     out->path set: a file, written whole or not at all as described under
     "Output file", its format by out->format, else by the path's
     extension, else the fallback. out->path NULL: memory; the format is
     out->format, else the fallback; the encoded file (or, for
     QUILTRA_RGBA, the canvas's pixels: rows of 4 * width bytes, no
     padding) comes back in one malloc block at out->data of exactly
     out->size bytes, which the caller releases with quiltra_free (or
     free). The writer's limits of "Output file" hold for memory too; RGBA
     has none beyond the canvas itself. On success out->width and
     out->height are the canvas's size, for a file too. On failure data is
     NULL and size, width and height are 0: nothing stays allocated.
     out->data is overwritten, never freed, by a call.

   Background and flatten
     options->background, 0xRRGGBBAA, is the value of every canvas pixel
     that no input covers, in every operation: overlay's grown canvas
     starts as the background, the base is copied in and the top is
     composited over both; blend mixes the background in wherever an image
     does not reach (where neither does, the background with itself, which
     is the background); concat and grid copy their images onto it.
     options->flatten then composites every canvas pixel, as the top, over
     the background with its alpha made 255, by the overlay rule at
     opacity 1 (the same double arithmetic and byte conversion), so every
     output pixel is opaque; for any output format. It is how a
     transparent image becomes a JPEG without black areas. A background of
     0 and no flatten give today's bytes.

   Encoding settings
     options->jpeg_quality 1..100 (0 = 90) and options->png_effort >= 0 (the
     effort scale of "PNG compression"; 0 = the process-wide
     stbi_write_png_compression_level) apply to that call alone: the
     codec's process-wide settings are read, never written, so threads
     with different settings never see each other's. options->durable
     flushes a file output to stable storage.

   Options
     NULL options are all zero. options->size is sizeof(quiltra_options)
     of the caller's header: a field that ends beyond size reads as 0, so a
     caller built against an older header keeps working when fields are
     appended. Checked before any input is read, each an E_ARGUMENT:
       "OP: jpeg_quality must be 0..100"
       "OP: png_effort must be >= 0"
       "OP: unknown output format %d"    out->format not 0..4
       "OP: RGBA output is memory only"  QUILTRA_RGBA with out->path set

   Messages and codes
     Every message sets the code beside it (quiltra_last_error_code) and,
     for E_READ and E_WRITE, the system error behind it when one is known
     (quiltra_last_errno; else 0). OP is the operation's name: overlay,
     blend, concat, grid or probe. The texts are those of the plain
     functions, so only the codes are new there.
       "OP: NULL input/output"            E_ARGUMENT  overlay, blend: an image
                                          or out NULL, or an image with
                                          neither path nor data
       "OP: NULL images/output"           E_ARGUMENT  concat, grid
       "OP: images[%d] is NULL"           E_ARGUMENT  concat, grid: neither
                                          path nor data
       "probe: NULL image"                E_ARGUMENT  image NULL, or neither
                                          path nor data
       the count, direction, columns and cell_size messages above
                                          E_ARGUMENT
       the option messages above          E_ARGUMENT
       "OP: <memory #%d>: raw sides must be >= 1"
                                          E_ARGUMENT  width > 0, height < 1
       "OP: <memory #%d>: raw stride must be 0 or >= 4 * width"
                                          E_ARGUMENT
       "OP: <memory #%d>: raw data shorter than stride * (height - 1) + 4 * width"
                                          E_ARGUMENT
       "cannot read %s"                   E_READ      errno: ENOENT, EACCES,
                                          EISDIR, EFBIG (>= 2 GiB), ...; for
                                          memory, size 0 (errno 0) or above
                                          INT_MAX (EFBIG)
       "unsupported image format: %s"     E_FORMAT
       "cannot decode %s (%s)"            E_DECODE, or E_MEMORY when the
                                          reason is "outofmem"
       "OP: out of memory"                E_MEMORY
       "concat: empty result"             E_DECODE    every image has no pixels
       "OP: cannot write %s"              E_WRITE     errno of the failure;
                                          EFBIG beyond the writer's limits
       "OP: cannot write <memory>"        E_WRITE (errno EFBIG) beyond the
                                          writer's limits, E_MEMORY when the
                                          block cannot be had
     A success sets QUILTRA_OK, errno 0 and an empty text. Code and errno
     are kept per thread, like the text. */

/* One input: a file (path set), encoded JPEG/PNG/BMP bytes (path NULL,
   width 0), or raw 8-bit straight RGBA pixels (path NULL, width > 0). */
typedef struct quiltra_image {
    const char *path;     /* a file, or NULL to use data */
    const void *data;     /* encoded bytes, or raw pixels when width > 0 */
    size_t size;          /* bytes at data */
    int width, height;    /* raw pixels: the image's sides */
    int stride;           /* raw pixels: bytes from one row to the next; 0 = 4 * width */
} quiltra_image;

/* Output formats, also reported by quiltra_probe. */
#define QUILTRA_JPEG 1
#define QUILTRA_PNG 2
#define QUILTRA_BMP 3
#define QUILTRA_RGBA 4 /* raw pixels, rows of 4 * width bytes; memory only */

/* Where the result goes, and what it became. */
typedef struct quiltra_output {
    const char *path;     /* a file (written whole or not at all), or NULL for memory */
    int format;           /* 0: by path's extension, else the input's format;
                             or QUILTRA_JPEG, _PNG, _BMP, _RGBA */
    void *data;           /* out, memory output: the file's bytes or the raw
                             pixels, one block; release with quiltra_free */
    size_t size;          /* out, memory output: bytes at data */
    int width, height;    /* out: the canvas size, on every success */
} quiltra_output;

/* Options. size first: set it to sizeof(quiltra_options); a smaller value
   is an older caller, whose missing fields read as 0. Zero means the
   default everywhere, and NULL options are all zero. */
typedef struct quiltra_options {
    size_t size;          /* sizeof(quiltra_options) */
    int jpeg_quality;     /* 1..100; 0 = 90 */
    int png_effort;       /* >= 0: the codec's effort scale (see PNG compression);
                             0 = the process-wide stbi_write_png_compression_level */
    uint32_t background;  /* 0xRRGGBBAA for every pixel no input covers;
                             0 = transparent black */
    int flatten;          /* non-zero: composite every pixel over the background
                             made opaque, before encoding */
    int durable;          /* non-zero: a file output is flushed to stable storage
                             (the file before its rename, the directory after) */
} quiltra_options;

/* Error codes: the kind of the calling thread's last failure. */
#define QUILTRA_OK 0
#define QUILTRA_E_ARGUMENT 1 /* a bad argument or option */
#define QUILTRA_E_READ 2     /* an input could not be read */
#define QUILTRA_E_FORMAT 3   /* an input is not JPEG, PNG or BMP */
#define QUILTRA_E_DECODE 4   /* an input could not be decoded */
#define QUILTRA_E_MEMORY 5   /* out of memory, or a size beyond what can be held */
#define QUILTRA_E_WRITE 6    /* the output could not be written */

/* quiltra_overlay on images in memory or files, with options. Fallback
   format: the top's, else the base's (see Inputs). */
QUILTRA_API int quiltra_overlay_ex(const quiltra_image *base, const quiltra_image *top,
                                   quiltra_output *out, int x, int y, float opacity,
                                   const quiltra_options *options);
/* quiltra_blend likewise; where an image does not reach, the background
   is mixed in. Fallback format: b's, else a's. */
QUILTRA_API int quiltra_blend_ex(const quiltra_image *a, const quiltra_image *b,
                                 quiltra_output *out, float alpha,
                                 const quiltra_options *options);
/* quiltra_concat on count records. Fallback: the last image with a format. */
QUILTRA_API int quiltra_concat_ex(const quiltra_image *images, int count, quiltra_output *out,
                                  int direction, const quiltra_options *options);
/* quiltra_grid on count records. Fallback: the last image with a format. */
QUILTRA_API int quiltra_grid_ex(const quiltra_image *images, int count, quiltra_output *out,
                                int columns, int cell_size, const quiltra_options *options);

/* The size and format (QUILTRA_JPEG, _PNG or _BMP) of one input from its
   header, without decoding its pixels: the file (or encoded bytes) is
   read whole, admitted by its signature and checked by the same guards as
   a decode, then only its header is parsed. So a file that the guards
   refuse fails here with the loader's message and code, and where both
   succeed the size is the decoded one; a file can still probe and then
   fail to decode past its header. A raw image is checked as an input and
   reports its own sides and QUILTRA_RGBA. Returns 1, or 0 with a message
   of the table above (OP "probe", the input "<memory #0>"); the out
   values are set only on success, and any of the pointers may be NULL. */
QUILTRA_API int quiltra_probe(const quiltra_image *image, int *width, int *height, int *format);

/* Releases a block returned in quiltra_output.data; NULL is ignored. */
QUILTRA_API void quiltra_free(void *data);

/* The library's version, QUILTRA_VERSION_STRING of the build. */
QUILTRA_API const char *quiltra_version(void);

/* The calling thread's last error code (QUILTRA_OK after a success). */
QUILTRA_API int quiltra_last_error_code(void);

/* The system error (errno value) behind the calling thread's last read or
   write failure, else 0. */
QUILTRA_API int quiltra_last_errno(void);

#ifdef __cplusplus
}
#endif

#endif /* QUILTRA_H */
