/* quiltra - compose image files: overlay, blend, join, contact sheet.

   One call per job. Each operation reads its input files (JPEG, PNG, BMP,
   WebP, GIF, HEIC or AVIF, recognised by their first bytes; see "Input
   formats"), decodes them to 8-bit RGBA, builds a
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
     (32 bits with alpha), "webp" (lossy, quality 80, alpha kept; see
     "WebP output"). The name of a format the library reads but cannot
     write, or of another image format, is refused before any input is
     read ("OP: cannot write .EXT files: PATH", E_ARGUMENT), never written
     as another format under that name: apng, avif, dds, exr, gif, hdr,
     heic, heif, ico, j2k, jp2, jpf, jpx, jxl, jxr, pbm, pcx, pgm, pnm, ppm,
     psd, qoi, svg, tga, tif, tiff, xcf. Any other extension, or none, falls
     back to the format of an input, as each operation says below (an input
     the library cannot write, GIF, HEIC or AVIF, counts as PNG there). The
     _ex forms also take the format as a value and write to memory (see
     "Output"); a format given as a value is written whatever the path's
     extension.

   Input formats
     By signature: JPEG (FF D8), PNG (its 8-byte signature), BMP ("BM"),
     WebP ("RIFF", 4 bytes, "WEBP"), GIF ("GIF87a" or "GIF89a") and, in an
     ISO BMFF file (a box "ftyp" at byte 4), AVIF when its major or any
     compatible brand is "avif" or "avis", else HEIC when one is "heic",
     "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1" or
     "msf1". Every decoder checks the image's declared size before it
     allocates pixels: 4 bytes a pixel of 2^31 or more is "too large".
       WebP   libwebp: lossy, lossless, with alpha; an animation's first
              frame at its place on a transparent black canvas of the
              animation's size (never blended; the background colour of the
              file is not used). Exact: the pixels libwebp's dwebp gives.
       GIF    the stb codec, behind a structure check of its own: the first
              image on a transparent black canvas of the screen's size, the
              transparent index of its graphic control block as alpha 0
              (colour 0, 0, 0), pixels outside the image in the screen's
              background colour, opaque, when the background index is not 0.
              Later images are not read.
       HEIC, AVIF  libheif, with the library's own HEVC (libde265) and AV1
              (dav1d) decoders on the calling thread: the primary image,
              with the crop, rotation and mirroring the file states applied
              (so EXIF orientation, and the orient option, change nothing
              for these files), 8-bit RGB by libheif's conversion (deeper
              images rounded to 8 bits), alpha from the file's alpha plane
              (straight; a premultiplied one divided back) or 255. Before
              libheif reads the file its items are walked: a file with an
              overlay item is refused ("unsupported feature"), and a grid
              whose declared output has a side beyond 32768 or 2^31 bytes
              of RGBA or more is "too large", as are images whose sides
              (stored or shown) do.
     Their reasons in "cannot decode %s (%s)":
       WebP   truncated, bad container, no frames, too large, bitstream
              error, unsupported feature, outofmem
       GIF    bad signature, truncated, bad logical screen, too large, bad
              extension (a graphic control block not of 4 bytes), unknown
              block, no frames, bad image descriptor (an image past the
              screen), missing colour table, bad LZW code size (outside
              2..8), too little data (more pixels than the data could code:
              2731 a byte plus 4096 for the image, and for a screen larger
              than 2^24 pixels, 2731 a byte of the whole file), and the
              codec's own reasons for the LZW data
       HEIC, AVIF  truncated, invalid file, unsupported file, unsupported
              feature, decoder error, too large, outofmem, unknown error

   WebP output
     libwebp's WebPConfig from WebPConfigPreset(WEBP_PRESET_DEFAULT,
     quality), then method 4, thread_level 0 (one thread: the bytes never
     depend on the call's threads), lossless = options->webp_lossless, exact
     = webp_lossless (a lossless file keeps the colour under alpha 0; a
     lossy one may change it), alpha_compression 1, alpha_filtering 1,
     alpha_quality 100 (the alpha plane is stored losslessly in both); the
     picture imported with WebPPictureImportRGBA, as ARGB for lossless and
     as YUV 4:2:0 without sharp conversion for lossy. quality is
     options->webp_quality, 1..100 (0 = 80): the quality factor of a lossy
     file, the effort of a lossless one. A lossless file decodes to the
     canvas exactly; a lossy one keeps alpha exactly. Sides up to 16383.

   Untrusted input
     Every input is checked before the decoder sees it, and the decoder's
     memory is budgeted by the image's declared size and zero-filled (the
     codec), or used so that no byte it did not write reaches a pixel (the
     library's own PNG decoder, which gives the codec's pixels exactly and
     hands every file it is not sure of to the codec), so no file can crash
     the host, leak heap or stack bytes into pixels, or make it allocate
     far beyond its size. A file whose bytes cannot back its
     declared size (a JPEG with less than one bit of entropy-coded data per
     8x8 block, a BMP with rows missing, a PNG chunk running past the end) is
     refused with "cannot decode %s (REASON)", as are malformed Huffman tables
     and progressive JPEGs that revisit coefficients without end or whose
     scans walk the frame's 8x8 blocks more than 64 times in all ("too many
     scans": each scan walks every block it covers however little data it
     holds, so a file of a few hundred kilobytes could keep the decoder busy
     for seconds; a scan per coefficient needs 64). Palette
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
       "unsupported image format: %s"    none of the input formats by signature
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

     A canvas beyond the writer's limits is refused from its sides alone,
     before anything is opened and before the canvas is filled: JPEG takes
     at most 65500 pixels a side (the largest libjpeg and most decoders
     read; the format's 16-bit fields would hold 65535) and 2^31 bytes of
     RGBA, PNG rows of 4 w + 1 bytes totalling just under 2^31 (with room
     for the deflate stream to store them), BMP 4 w h + 122 bytes below
     2^31, WebP 16383 pixels a side. Each of these failures is the
     operation's "cannot write" naming the limit, with errno EFBIG:
       "OP: cannot write %s (JPEG takes at most 65500 pixels a side)"
       "OP: cannot write %s (JPEG takes at most 2^31 bytes of RGBA pixels)"
       "OP: cannot write %s (PNG takes rows of at most 2^31 bytes in all)"
       "OP: cannot write %s (BMP takes at most 2^31 bytes)"
       "OP: cannot write %s (WebP takes at most 16383 pixels a side)"
     (%s the path, or <memory>), unless memory cannot hold such a canvas
     at all, which is "OP: out of memory" as it always was.

     A file-size limit (RLIMIT_FSIZE) makes the kernel send SIGXFSZ to a
     process whose write passes it, and that signal kills a process that
     does not ignore or catch it, before the library can report anything.
     A C host that may run under such a limit ignores it first
     (signal(SIGXFSZ, SIG_IGN), as the quiltra tool does); the write then
     fails with EFBIG and the call with "cannot write".

   Threads
     The plain functions above run on the calling thread alone and start no
     threads; so does every _ex call unless its options ask for threads (see
     "Threads, progress and cancelling" below). The library keeps no state
     between calls except the last error (text, code and errno), which is
     kept per thread: each thread reads the message of its own last call. */
#ifndef QUILTRA_H
#define QUILTRA_H

#include <stddef.h>
#include <stdint.h>

#define QUILTRA_VERSION_MAJOR 0
#define QUILTRA_VERSION_MINOR 3
#define QUILTRA_VERSION_PATCH 0
#define QUILTRA_VERSION_STRING "0.3.0"  /* the three numbers above, as text */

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
       quiltra_output out = {NULL, QUILTRA_FORMAT_JPEG, NULL, 0, 0, 0};
       if (quiltra_overlay_ex(&photo, &logo, &out, 20, 20, 0.8f, NULL)) {
           send(out.data, out.size);
           quiltra_free(out.data);
       }

   Inputs
     A file (path set: data, size and the sides are ignored); encoded
     bytes of any input format (path NULL, width 0), which go through the same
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
     QUILTRA_FORMAT_RGBA, the canvas's pixels: rows of 4 * width bytes, no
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
     output pixel is opaque; for any output format. A JPEG output, which
     cannot hold alpha, with a non-zero background is flattened so without
     being asked, so what is transparent comes out as the background rather
     than black. A background of 0 and no flatten give today's bytes.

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
     appended. An operation reads only the fields that name it (see
     "Options as data"), each checked before any input is read, each
     failure an E_ARGUMENT:
       "OP: jpeg_quality must be 0..100"
       "OP: png_effort must be >= 0"
       "OP: unknown output format %d"    out->format not 0..5 (GIF, HEIC and
                                         AVIF are read, never written)
       "OP: RGBA output is memory only"  QUILTRA_FORMAT_RGBA with out->path set
       "OP: cannot write .%s files: %s"  out->format 0 and out->path named
                                         as a format the library cannot
                                         write (the list under "Output
                                         format"); the extension as written
       "OP: webp_quality must be 0..100"

   Messages and codes
     Every message sets the code beside it (quiltra_last_error_code) and,
     for E_READ and E_WRITE, the system error behind it when one is known
     (quiltra_last_errno; else 0). OP is the operation's name: overlay,
     blend, concat, grid, resize, composite, crop or probe. The texts are those of the plain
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
                                          reason is "outofmem" (memory for
                                          the decoder or the guards' copy
                                          could not be had, whatever the
                                          decoder made of that)
       "OP: out of memory"                E_MEMORY    also when the block of an
                                          input's bytes cannot be had
       "OP: %s is %llu pixels, above max_pixels (%llu)"
                                          E_LIMIT     an input's declared size
       "OP: the canvas would be %llu pixels, above max_canvas_pixels (%llu)"
                                          E_LIMIT
       "concat: empty result"             E_DECODE    every image has no pixels
       "OP: cannot write %s"              E_WRITE     errno of the failure;
                                          EFBIG beyond the writer's limits
       "OP: cannot write <memory>"        E_WRITE (errno EFBIG) beyond the
                                          writer's limits, E_MEMORY when the
                                          block cannot be had
       "OP: cancelled"                    E_CANCELLED the progress callback
                                          returned non-zero; nothing written
     A success sets QUILTRA_OK, errno 0 and an empty text. Code and errno
     are kept per thread, like the text. */

/* ---------------------------------------------------------------------------
   Layout, scaling and orientation (more options, quiltra_resize_ex,
   quiltra_probe_ex).

   Every field below is 0 by default, and 0 keeps the bytes of the calls
   above. A field is read and checked (see the messages at the end of this
   section) only by the operations named beside it in quiltra_options;
   the others ignore it, whatever it holds.

   Anchors
     A box (an image or a cell) of w x h is placed against a larger or
     smaller one of W x H by the anchor's column (left: TOP_LEFT, LEFT,
     BOTTOM_LEFT; centre: TOP, CENTRE, BOTTOM; right: the others) and row
     (top, centre, bottom likewise):
       left   X = 0        centre X = floor((W - w) / 2)        right X = W - w
     and the same for Y with H and h. Division rounds down (toward the
     top-left, also when w > W).

   Overlay: anchor and clip
     The top's top-left lands at X + x, Y + y for the left/top anchors,
     X - x, Y - y for the right/bottom ones, and X + x, Y + y for a centred
     axis: x and y are measured inward from the anchored edge, so x = 20
     with QUILTRA_ANCHOR_BOTTOM_RIGHT puts the top's right edge 20 pixels left of
     the base's. anchor 0 is QUILTRA_ANCHOR_TOP_LEFT, today's rule. Without clip
     the canvas grows right and down to hold the top, never left or up
     (parts at negative coordinates are cut off), as before; with clip the
     canvas is the base's size and every part of the top outside it is cut
     off.

   Concat: gap, margin, align
     Images are joined in order with gap pixels between neighbours and a
     border of margin pixels around the whole, on a canvas of
       joined side  = 2 margin + sum of the images' sides + gap (n - 1)
       cross side   = 2 margin + the largest cross side
     n being the images placed. On the cross axis each image sits at the
     start (QUILTRA_ALIGN_START, top or left, the default), centre (rounded
     down) or end of the largest. Gap, margin and what the shorter images
     leave are background.

   Grid: cells, gap, margin, anchor, enlarge, filter
     Cells are cell_width x cell_height (either 0: cell_size; cell_size may
     be 0 when both are set), columns to a row, with gap pixels between
     neighbouring cells and a border of margin pixels:
       width  = 2 margin + columns cell_width + (columns - 1) gap
       height = 2 margin + rows cell_height + (rows - 1) gap
     cell (c, r) starting at (margin + c (cell_width + gap),
     margin + r (cell_height + gap)). Each image is fitted to the cell by
     the fitting rule and placed in it at the anchor (0 = QUILTRA_ANCHOR_CENTRE,
     today's centring).

   Fitting rule (grid, resize)
     A w x h image fits a box of W x H (a side of 0 is free: no bound) as
     it is when w <= W and h <= H and enlarge is 0. Otherwise, with
     s = min(W / w, H / h) in double precision over the bounded sides, it
     is drawn as fw x fh = (int)(w s + 0.5) x (int)(h s + 0.5), each at
     least 1 and at most its bound. With enlarge an image that fits is
     scaled up by the same rule, so its larger relative side meets the box.
     For a square cell and no enlarge this is the grid's rule above.

   Filters (grid, resize)
     How an image drawn at another size is sampled; every rule is exact
     integer arithmetic, the same bytes on every machine:
       QUILTRA_FILTER_NEAREST   0  today's: output (i, j) is source pixel
                            (i w / fw, j h / fh), divisions truncating
       QUILTRA_FILTER_AREA      1  the box average: output (i, j) averages the
                            n pixels of columns i w / fw .. (i + 1) w / fw - 1
                            and rows j h / fh .. (j + 1) h / fh - 1
                            (truncating), colour weighted by alpha: with
                            A the sum of alpha, alpha = (2 A + n) div (2 n),
                            colour = (2 sum(c a) + A) div (2 A) when A > 0,
                            else (2 sum(c) + n) div (2 n). On an axis that is
                            enlarged the box is one pixel: nearest there.
       QUILTRA_FILTER_LANCZOS3  2  separable Lanczos-3 on premultiplied alpha, the
                            support widened by the scale when shrinking,
                            fixed-point weights of 2^-14; for shrinking and
                            enlarging
     An image drawn at its own size is copied whatever the filter.

   Shrink on load (grid, resize: options->shrink_on_load)
     0 (the default) decodes every input whole, so the filters above see
     the stored pixels. With shrink_on_load and a filter other than
     NEAREST, a JPEG input whose scaled size fw x fh (what the fit makes
     of its upright sides w x h, as orient leaves them: the fitting rule
     for contain, the cover or fill size for those) is at most half of it
     on both sides (2 fw <= w and 2 fh <= h) is decoded at 1/d of its
     sides, d the largest of 8, 4 and 2 with ceil(w / d) >= fw and
     ceil(h / d) >= fh, and the filter scales that ceil(w / d) x
     ceil(h / d) image to fw x fh (cover then cuts it as it cuts the
     whole). The scaled size, and so the layout and a caption's %w and %h,
     is the one of the whole image; orientation turns the shrunk image. A
     file the library's own JPEG decoder does not take (see below) is
     decoded whole and scaled as without the option; the result is the
     same on every machine and for every thread count.
     The decode at 1/d (n = 8 / d samples a block side): every 8 x 8 block
     of a component becomes n x n samples through an n-point inverse
     transform of its top-left n x n dequantised coefficients, first down
     each of the n columns (t = (T(column) + 512) >> 10, saturated to
     -32768..32767), then along each of the n rows (sample = (T(row) +
     65536 + (128 << 17)) >> 17, clamped to 0..255), in 32-bit integers,
     >> shifting arithmetically. With s0..s3 a pass's inputs:
       n = 1: t0 = s0 << 12
       n = 2: t0 = (s0 + s1) << 12, t1 = (s0 - s1) << 12
       n = 4: e0 = (s0 + s2) << 12, e1 = (s0 - s2) << 12,
              o0 = 5352 s1 + 2217 s3, o1 = 2217 s1 - 5352 s3,
              t0 = e0 + o0, t1 = e1 + o1, t2 = e1 - o1, t3 = e0 - o0
     (the n-point inverse DCT at the scale of the 8-point one; 5352 and
     2217 are 4096 sqrt(2) cos(pi/8) and cos(3 pi/8), rounded). A
     component of sampling h x v (largest hmax x vmax) then has
     ceil(W h / hmax) x ceil(H v / vmax) samples, W x H = ceil(w / d) x
     ceil(h / d) in the stored orientation, upsampled and converted to RGB
     exactly as the stb codec does for a file of that size (its "fancy"
     filters for 2 x 1, 1 x 2 and 2 x 2 sampling, nearest for the others;
     its YCbCr, CMYK and YCCK arithmetic). The library's decoder takes
     every baseline and progressive Huffman JPEG of 8-bit samples that a
     conforming encoder writes; it leaves to the codec (and so to a whole
     decode) arithmetic coding, 12-bit samples, damaged data, and a file
     while the codec's flip-on-load setting is on. Memory: the shrunk
     image and a few rows of blocks for a baseline file; for a progressive
     one the coefficients (only the DC terms at 1/8).

   Resize
     quiltra_resize_ex fits the image inside width x height by the fitting
     rule (0 for either side: free; never enlarging unless enlarge) and
     writes it at its fitted size, or, with pad,
     on a canvas of exactly width x height (a free side: the fitted side),
     background elsewhere, the image at the anchor (0 = QUILTRA_ANCHOR_CENTRE).

   Orientation
     With orient, each input's EXIF orientation (a JPEG's APP1 "Exif"
     segment, a PNG's eXIf chunk; 1 when there is none or it is damaged,
     never a failure) is applied to its pixels right after decoding, in
     every operation, so the operation sees the picture upright: 2 mirrors
     it, 3 turns it 180 degrees, 4 flips it, 5 transposes, 6 turns it 90
     degrees clockwise, 7 transverses, 8 turns it 90 degrees
     counter-clockwise (5 to 8 swap the sides). BMP, WebP, GIF and raw
     inputs are always as stored (orientation 1); HEIC and AVIF inputs are
     always as the file shows them (its irot and imir boxes applied, any
     EXIF block ignored), so their orientation is 1 too. quiltra_probe_ex
     reports the orientation and the upright size without decoding.

   Layout (concat, grid)
     options->layout, when not NULL, is the caller's array of count
     quiltra_placement records, filled on success: for each input in
     order, the rectangle it was drawn at on the canvas (after scaling and
     orientation) with error QUILTRA_OK and an empty message; for a skipped
     input zeros, the code of its failure and the loader's message. On a
     failure the entries are unspecified.

   Skipping unreadable inputs (concat, grid)
     With skip_unreadable, an input that fails to load with an E_READ,
     E_FORMAT, E_DECODE or E_LIMIT failure ("cannot read", "unsupported
     image format", "cannot decode", above max_pixels) is left out and the
     call goes on; argument and memory failures still end it. In concat a skipped input takes no
     space (its gap goes with it); in grid its cell stays empty, so every
     other image keeps its cell. The call succeeds when at least one image
     was placed, and, as every success, leaves the last-error text empty:
     the skipped inputs are reported only in the layout, so pass one. When
     every input is skipped the call fails with the last one's message,
     code and errno.

   Messages (E_ARGUMENT, checked before any input is read)
       "OP: anchor must be 0..9"
       "OP: align must be 0..2"
       "OP: filter must be 0..2"
       "OP: gap must be >= 0"
       "OP: margin must be >= 0"
       "OP: cell_width must be >= 0"
       "OP: cell_height must be >= 0"
       "grid: cell_size must be > 0"     also when cell_width or cell_height
                                         is 0 and cell_size is not > 0
       "resize: NULL input/output"
       "resize: width and height must be >= 0"
       "resize: width or height must be > 0"
       "probe: NULL info"                quiltra_probe_ex with info NULL
     and the sizes they lead to: "OP: out of memory" (E_MEMORY) when a
     canvas, a fitted size or a gap sum leaves the int range or memory.
     resize's other messages are the loader's, "resize: out of memory" and
     "resize: cannot write %s"; its output-format fallback is the input's
     format (PNG for raw pixels). */

/* ---------------------------------------------------------------------------
   Threads, progress and cancelling (options->threads, ->progress,
   ->progress_context; every _ex operation but probe).

   Threads
     options->threads 0 or 1 (the default): the call runs on the calling
     thread alone, as the plain functions do. N > 1: the call uses up to N
     threads, the calling thread included, which it starts and joins before
     it returns (at most 256); QUILTRA_THREADS_AUTO or any other negative
     value: one per CPU the process may run on (its affinity mask, as
     taskset and containers set it, limited by its cgroup's CPU quota,
     cpu.max, where one is set). Any int is accepted. The result never
     depends on it: for every thread count the output bytes, the layout
     records, the message, code and errno are those of the call on one
     thread. What the threads do:
       concat, grid,    the inputs are decoded ahead in list order, up to
       composite
                        N at once, and handed over strictly in list order;
                        grid places each image in its cell as soon as it is
                        its turn and frees it.
       overlay, blend   the two inputs are decoded at once.
       big canvases     the compositing of overlay, composite and blend,
                        the grid's and resize's scaling filters, flatten and the PNG
                        row filters run in fixed bands of 32 rows (the
                        bands do not depend on N; small jobs, below about
                        a quarter megapixel of work, stay on one thread).
     The PNG deflate and the JPEG and BMP encoders stay on one thread: a
     deflate split into slices would give other bytes than the one-thread
     stream. The call's threads block every asynchronous signal, so a
     host's handlers run on the host's own threads.

   Failures with threads
     The failure reported is the one of one thread: the first failing
     input in list order (an argument failure such as "images[%d] is NULL"
     in its place), then the failures after loading, in the same order.
     What differs is only what the call touched on the way: inputs after
     the failing one may already have been opened, read and decoded (at
     most N of them) before the call returned; they are freed, and nothing
     is written.

   Memory
     grid holds the canvas, plus at most N + 1 decoded inputs that are
     loaded or loading and not yet placed, each with its file bytes while
     it decodes and the decoder's own working blocks (for a JPEG about as
     much again as the decoded image), whatever the number of inputs: with
     one thread that is one input. concat holds every decoded input until
     the last one is in (the canvas's sides depend on all of them) and then
     the canvas, as on one thread, plus the file bytes of at most N inputs
     loading at once; overlay and blend their two inputs and the canvas.
     With N > 1, grid and concat also keep the large blocks the decoders
     free (and grid the inputs it has placed) for the next decodes of the
     same call, at most N * 24 MiB of them, all freed before the call
     returns; they stand in for blocks the decoders would otherwise ask
     the heap for afresh, and the measured peak went down with them.
     PNG output adds a filtered copy of the canvas and the compressed
     stream. (Measured in bench/README.md: "Threads in one call".)

     Huge pages: every block of 4 MiB or more that a call allocates for
     decoded images, file bytes, the canvas, the PNG writer's buffers or a
     memory output (not the copy that orient makes) is a plain heap block,
     and the 2 MiB pages it wholly contains are advised as transparent huge
     pages (madvise MADV_HUGEPAGE), so that the kernel maps its fresh memory
     2 MiB at a fault instead of 4 KiB (bench/README.md: "Page faults").
     This holds no memory beyond the block itself, which the call writes
     whole, and nothing between calls: the library still keeps no state
     from one call to the next. The advice stays on that range of the
     process's address space after the block is freed (so later blocks
     there may get huge pages too, and the kernel's khugepaged may merge
     pages there), as glibc's glibc.malloc.hugetlb=1 tunable does for the
     whole heap. Where transparent huge pages are off or missing the advice
     is ignored.

   Progress
     options->progress, when not NULL, is called on the calling thread, never
     on another, total + 1 times in all on a call that succeeds, total being
     the number of inputs (overlay and blend 2, resize and crop 1, concat
     and grid count, composite count + 1): progress(progress_context, 0, total) once the arguments are
     checked and before the first input is read; (i, total) after the
     i-th input is placed (concat: held; overlay and blend: loaded, the
     second after the compositing); the last, (total, total), once
     everything is placed (and flattened), just before the output is
     encoded. Skipped inputs count as placed. A call that fails before
     the end makes fewer calls.

   Cancelling
     A non-zero return from progress cancels the call: it stops loading,
     joins its threads, frees everything and fails with "OP: cancelled"
     (QUILTRA_E_CANCELLED), writing nothing: no file, no temporary file and
     no memory output (out->data NULL). An existing output file keeps its
     bytes. A host stops a long call from another thread (a GUI's cancel
     button, a server whose client went away) by setting a flag that its
     progress function returns.

     options->cancel is such a flag read by the library itself: an int that
     the host sets non-zero from any thread or from a signal handler (as
     the quiltra tool does on Ctrl-C). It is read before each input is
     loaded, after each is placed, before the output is encoded and once
     more when the encoded file is complete but not yet in place (and when
     a memory output's block is ready), so a flag set while the output is
     encoded, after the last progress call, still cancels the call and
     leaves nothing. A device or FIFO output, which receives the bytes as
     they come, can be cancelled only until its first byte. */

/* ---------------------------------------------------------------------------
   Limits for untrusted input (options->max_pixels, ->max_canvas_pixels).

   A small file can declare a huge image: a 33 KB PNG of 16384 x 16384 one-bit
   pixels decodes to 1 GiB of RGBA, a 54-byte BMP of height 0 and width 2^24
   makes a 16777216 x 100 overlay canvas. Two limits refuse such calls before
   anything of that size is allocated, each an E_LIMIT failure:
     max_pixels         an input whose declared width x height (read from
                        its header after the guards, before decoding; a
                        raw input's sides) is larger:
                        "OP: NAME is N pixels, above max_pixels (LIMIT)"
     max_canvas_pixels  a canvas larger than that, from its sides alone,
                        before it is made (grid: before any input is read):
                        "OP: the canvas would be N pixels, above
                        max_canvas_pixels (LIMIT)"
   0 is no limit, the plain functions' and zero options' behaviour. The
   quiltra tool and the bindings set max_pixels 178956970 (Pillow's limit)
   and max_canvas_pixels 268435456 (2^28, 1 GiB of pixels) unless told
   otherwise (--max-pixels 0, max_pixels=0 lifts either). With
   skip_unreadable an input beyond max_pixels is skipped like an unreadable
   one; memory failures never are.

   What to set for a memory size M: a call holds its canvas (4 bytes a
   pixel) and, with N threads, up to N + 1 decoded inputs (4 bytes a pixel,
   and while a JPEG decodes about as much again), plus the file bytes of
   the inputs loading and the writer's copy (PNG: about the canvas again).
   So max_canvas_pixels * 8 + (N + 1) * max_pixels * 8 <= M keeps a call
   within M; for M = 2 GiB on 4 threads, max_canvas_pixels = 2^27 and
   max_pixels = 2^24 (16 megapixels, a phone's photo) fit. */

/* ---------------------------------------------------------------------------
   Text: captions and watermarks (options->caption, ->captions, ->font,
   ->font_data, ->font_size, ->caption_colour, ->caption_layout;
   quiltra_text_ex).

   Fonts
     A TrueType or OpenType font with TrueType outlines (glyf), or the first
     font of a collection (.ttc): options->font names its file, else
     options->font_data holds its bytes (copied during the call), else the
     library reads DejaVu Sans at /usr/share/fonts/truetype/dejavu/
     DejaVuSans.ttf (Debian's fonts-dejavu-core). A font file or block is at
     most 64 MiB. Fonts with CFF outlines (.otf files starting "OTTO") are
     refused. A font is outside bytes like any image: before the
     rasteriser (stb_truetype) reads it, a guard checks its table
     directory and every table the rasteriser follows (head, hhea, maxp,
     hmtx, cmap, loca, glyf, and GPOS or kern for kerning) so that no
     offset leaves the file and no loop runs away; composite glyphs may nest
     8 deep and hold 32768 outline points once expanded. A font that fails
     the guard is refused with its reason, never read further.

   Layout (UTF-8, left to right, no shaping)
     Text is UTF-8; each ill-formed sequence draws U+FFFD (one per maximal
     ill-formed part). Each code point draws the font's glyph for it, or its
     missing glyph (glyph 0). Glyphs go left to right, each advancing the
     pen by its advance width plus the font's kerning with the next (GPOS
     pair adjustment, else the kern table). There is no shaping (no
     ligatures, contextual forms or reordering): scripts that need it,
     such as Arabic and the Indic scripts, need a shaping library and do
     not come out right here. '\n' starts a new line in watermark text;
     '\t' draws as a space; other C0 controls and U+007F are dropped.
     font_size is the em in pixels (1..1024): scale = font_size /
     unitsPerEm. Positions are kept in font units as integers: a glyph at u
     units from the line's start is drawn at pixel floor(u * font_size /
     unitsPerEm) with the fraction as its sub-pixel shift. Line k's
     baseline is round(ascent * scale) + k * line below the text's top,
     line = round((ascent - descent + lineGap) * scale), at least 1 (hhea's
     values, rounded half away from zero). A line is ceil(pen * scale)
     pixels wide, pen being its advances and kerning in font units; the
     text box is its widest line wide and lines * line tall.
     Cut: a line wider than its room keeps its longest first part that does
     not end in a space and, followed by an ellipsis ("…" U+2026, or "..."
     when the font has no U+2026), fits; then the ellipsis. When not even
     the ellipsis fits, nothing is drawn.

   Pixels (the rule)
     Each glyph is drawn as stb_truetype's antialiased area coverage, 0..255,
     in single-precision float (the same on every machine: the library is
     built without fused multiply-add, and the coverage depends on nothing
     but the text, the font and the size); where glyphs overlap, their
     coverages add, limited to 255. A text pixel of coverage c in colour
     0xRRGGBBAA is (R, G, B, (A * c + 127) / 255) in integers (= A * c / 255
     rounded to nearest), and is composited over the canvas by the overlay
     rule at the call's opacity (captions: 1), the same double arithmetic
     as quiltra_overlay's, over the text's mask: the text box and every
     glyph's declared ink box (pixels beyond the text box are drawn too,
     e.g. a descender of the last line). So a fully covered pixel is
     exactly the overlay of a plain pixel of the colour. The colour is
     options->caption_colour, 0 standing for opaque black (0x000000FF).

   Captions (concat, grid)
     options->captions (count entries; NULL entries have none) or else the
     template options->caption gives each input a caption: in the template
     %f is the input's file name (the path after its last '/'; "" for an
     input in memory), %n its index in the list (from 0), %w and %h the
     width and height of the image as loaded (upright when orient is set),
     %% one %, and any other % stays as written. A caption is one line
     ('\n' and the other controls draw as a space) of at most 4096 bytes
     (a longer one is cut there, at a character's start). Under every
     cell of a grid, and every image of a concat, lies a caption band of
     its own, one line tall (the line of Layout at font_size, 0 giving
     14), of the background: the cell grows by it (cell_height + band,
     gaps between grown cells), so no picture covers its caption. The
     caption's box is centred across the cell (grid) or the image
     (concat) and cut to that width with an ellipsis, so it never reaches
     into its neighbour; what the glyphs draw is limited to the band.
     A skipped input's band stays empty, as its cell does. options->layout's
     records keep describing the pictures; options->caption_layout, when
     not NULL, receives count rectangles: each caption's box as placed
     and cut (x, y, width, height; all 0 for an input without one).
     Without a caption and without captions nothing changes: the bytes
     are today's.

   Watermarks (quiltra_text_ex)
     Draws text over base, the text box placed as quiltra_overlay_ex
     places its top: its top-left at x, y measured inward from the base's
     edge named by options->anchor (0: top-left), opacity clamped to 0..1
     scaling the text's alpha. The canvas is always the base's size: text
     beyond it is cut off. font_size 0 gives 32; '\n' starts a line. The
     options it reads: anchor, orient, the output settings, background and
     flatten (the canvas has no uncovered pixels, so the background acts
     only through flatten), threads (one thread does it all), progress
     (total 1), font, font_data, font_size and caption_colour. Text of more
     than 4096 bytes is refused; caption, captions and caption_layout are
     concat's and grid's.

   Messages (OP concat, grid or text)
       "text: NULL input/output"          E_ARGUMENT  base, text or out NULL
       "text: text longer than 4096 bytes" E_ARGUMENT
       "OP: font_size must be 0..1024"    E_ARGUMENT
       "OP: cannot read font %s"          E_READ    (quiltra_last_errno)
       "OP: no font given and %s cannot be read" E_READ  the default path
       "OP: font %s is larger than 64 MiB" E_READ
       "OP: bad font %s (%s)"             E_DECODE  the guard's reason, e.g.
                                          "the glyf table runs past the end",
                                          "CFF outlines are not supported",
                                          "glyph 7: composite glyphs form a cycle"
       "OP: text too large to draw"       E_MEMORY  a text whose mask passes
                                          16384 pixels a side or 2^26 pixels
       "OP: font %s: glyphs too complex"  E_DECODE  more than 2^22 outline
                                          points drawn for one text
       "OP: out of memory"                E_MEMORY
     A font from font_data is named "<font data>" in them. */

/* ---------------------------------------------------------------------------
   Metadata and colour (options->metadata, ->colour; every _ex operation).
   Zero for both gives today's bytes: no metadata written, pixels as
   decoded.

   The chosen input
     One input of each call speaks for the output: the base of overlay,
     composite and text, blend's a, the input of resize and crop, and the
     first input of concat and grid that is placed (not skipped). The
     output carries its EXIF and XMP (metadata keep) and is in its colour
     space (colour keep).

   What is read
     JPEG: the first APP1 "Exif\0\0" segment, the first APP1 XMP segment
     ("http://ns.adobe.com/xap/1.0/\0", the standard packet; extended XMP
     is not read), and the APP2 "ICC_PROFILE" segments joined in sequence
     order (left out unless they carry one count and each number once),
     all before the scan. PNG: the first eXIf chunk before IDAT, the first
     iTXt of keyword "XML:com.adobe.xmp" (plain or compressed), the first
     iCCP before IDAT; a chunk is used only when its CRC matches. WebP: the
     first EXIF, "XMP " and ICCP chunks of an extended file. BMP holds
     none. Limits: an EXIF block of at most 65527 bytes (what one JPEG
     segment holds), an XMP packet of at most 1 MiB, an ICC profile of at
     most 4 MiB (inflated iCCP and iTXt streams stop there). An ICC profile
     must also look like one (at least 132 bytes, "acsp" at offset 36, a
     declared size within its bytes). A block that is malformed or beyond
     its limit is left out, never a failure.

   Metadata (options->metadata)
     QUILTRA_METADATA_DROP (0): no EXIF or XMP is written.
     QUILTRA_METADATA_KEEP: the chosen input's EXIF block and XMP packet
     go into the output, when its format holds them: JPEG (APP1 segments
     right after SOI and JFIF; an XMP packet longer than one segment's
     65504 bytes is left out of a JPEG) and PNG (eXIf and an uncompressed
     iTXt right after IHDR); BMP and raw RGBA output hold none. The EXIF
     block is rewritten for the new picture, in its own byte order: IFD0,
     the Exif, GPS and Interoperability IFDs are kept entry for entry
     (make, model, copyright, dates, the GPS position; a maker note as its
     bytes, offsets inside it not rewritten), sorted by tag, a repeated
     tag once; IFD1 and its thumbnail, and entries pointing at data not
     copied (strips, tiles, sub-IFDs), are dropped; Orientation becomes 1
     when the pixels were turned upright (options->orient), and always for
     concat and grid, whose canvas is shown as laid out, else it is kept;
     PixelXDimension and PixelYDimension (and ImageWidth and ImageLength
     when present) become the output's size; ColorSpace becomes sRGB (1)
     when the chosen input was converted to sRGB. An entry that points
     outside the block, or whose type is unknown, is dropped; an EXIF
     block whose IFD0 does not lie inside it, or whose rewrite would pass
     65527 bytes, is left out.

   Colour (options->colour)
     An input's colour space is its ICC profile, or sRGB when it has none
     (raw pixels have none); a profile that Little CMS cannot use as an
     RGB input (CMYK, grey, Lab, a device link, a broken or hostile one)
     counts as none. Two spaces
     are the same when both are sRGB or their profiles are the same bytes.
       QUILTRA_COLOUR_IGNORE (0)  pixels as decoded, no profile written.
       QUILTRA_COLOUR_KEEP        the chosen input's pixels untouched and
                                  its profile written with them (JPEG APP2
                                  segments of at most 65519 bytes, PNG
                                  iCCP); every other input in another space
                                  is converted into the chosen one's before
                                  the operation (an untagged logo over an
                                  Adobe RGB photo is converted from sRGB to
                                  Adobe RGB).
       QUILTRA_COLOUR_SRGB        every input with a profile is converted
                                  to sRGB before the operation; the output
                                  has no profile (untagged images are read
                                  as sRGB everywhere).
       QUILTRA_COLOUR_AUTO        (the tool's default) SRGB when the inputs
                                  carry two or more different profiles,
                                  else KEEP. composite, concat and grid,
                                  which settle each input as it is handed
                                  over, read
                                  every input's profile first to decide
                                  (a file's first 256 KiB, or all of it
                                  when the profile lies further in; an
                                  input that cannot be read has none
                                  there), before the progress hook's first
                                  call; overlay, blend, resize, crop and
                                  text decide once their inputs are
                                  loaded.
     The conversion's rule: Little CMS 2 (cmsCreateTransform), 8 bits per
     channel in and out with the alpha channel copied as it is
     (TYPE_RGBA_8, cmsFLAGS_COPY_ALPHA), perceptual intent, no black-point
     compensation, no one-pixel cache (cmsFLAGS_NOCACHE), sRGB being Little
     CMS's own (cmsCreate_sRGBProfile). Each pixel's result depends on that
     pixel alone, so the bytes do not depend on the thread count (a large
     image is converted in bands on the call's threads); they are those of
     the Little CMS build the library runs with (Debian 12: 2.14). Each
     conversion has a Little CMS context of its own, whose memory is held
     to 64 MiB at once (a profile needing more counts as none; memory
     running out fails the call with "OP: out of memory"), and plugins a
     host gave Little CMS's global context are not used. A conversion costs about four and a half JPEG decodes of the
     same pixels on one thread (bench/README.md).

   Memory
     An input's blocks are held while it is loaded and not yet placed (at
     most 64 KiB of EXIF, 1 MiB of XMP and 4 MiB of ICC each, as read);
     once an input is placed only the chosen input's stay, so a long list
     of small files with large blocks holds no more than one set.

   Messages
       "OP: metadata must be 0..1"       E_ARGUMENT
       "OP: colour must be 0..3"         E_ARGUMENT
       "OP: out of memory"               E_MEMORY, when a block or a
                                         conversion cannot be had */

/* Anchors (options->anchor): where an image sits against a box; 0 = the
   operation's default. */
#define QUILTRA_ANCHOR_TOP_LEFT 1
#define QUILTRA_ANCHOR_TOP 2
#define QUILTRA_ANCHOR_TOP_RIGHT 3
#define QUILTRA_ANCHOR_LEFT 4
#define QUILTRA_ANCHOR_CENTRE 5
#define QUILTRA_ANCHOR_RIGHT 6
#define QUILTRA_ANCHOR_BOTTOM_LEFT 7
#define QUILTRA_ANCHOR_BOTTOM 8
#define QUILTRA_ANCHOR_BOTTOM_RIGHT 9

/* Cross-axis alignment of concat (options->align). */
#define QUILTRA_ALIGN_START 0
#define QUILTRA_ALIGN_CENTRE 1
#define QUILTRA_ALIGN_END 2

/* Filters for scaled images (options->filter). */
#define QUILTRA_FILTER_NEAREST 0
#define QUILTRA_FILTER_AREA 1
#define QUILTRA_FILTER_LANCZOS3 2

/* Blend modes (options->blend_mode, quiltra_layer.mode): libvips' numbers,
   but for over and clear, which trade places so that 0 is over. */
#define QUILTRA_BLEND_OVER 0
#define QUILTRA_BLEND_CLEAR 1
#define QUILTRA_BLEND_SOURCE 2
#define QUILTRA_BLEND_IN 3
#define QUILTRA_BLEND_OUT 4
#define QUILTRA_BLEND_ATOP 5
#define QUILTRA_BLEND_DEST 6
#define QUILTRA_BLEND_DEST_OVER 7
#define QUILTRA_BLEND_DEST_IN 8
#define QUILTRA_BLEND_DEST_OUT 9
#define QUILTRA_BLEND_DEST_ATOP 10
#define QUILTRA_BLEND_XOR 11
#define QUILTRA_BLEND_ADD 12
#define QUILTRA_BLEND_SATURATE 13
#define QUILTRA_BLEND_MULTIPLY 14
#define QUILTRA_BLEND_SCREEN 15
#define QUILTRA_BLEND_OVERLAY 16
#define QUILTRA_BLEND_DARKEN 17
#define QUILTRA_BLEND_LIGHTEN 18
#define QUILTRA_BLEND_COLOUR_DODGE 19
#define QUILTRA_BLEND_COLOUR_BURN 20
#define QUILTRA_BLEND_HARD_LIGHT 21
#define QUILTRA_BLEND_SOFT_LIGHT 22
#define QUILTRA_BLEND_DIFFERENCE 23
#define QUILTRA_BLEND_EXCLUSION 24

/* Fit modes (options->fit) of grid cells and resize. */
#define QUILTRA_FIT_CONTAIN 0
#define QUILTRA_FIT_COVER 1
#define QUILTRA_FIT_FILL 2

/* What the output carries of the chosen input's metadata (options->metadata). */
#define QUILTRA_METADATA_DROP 0
#define QUILTRA_METADATA_KEEP 1

/* How colour spaces are handled (options->colour). */
#define QUILTRA_COLOUR_IGNORE 0
#define QUILTRA_COLOUR_KEEP 1
#define QUILTRA_COLOUR_SRGB 2
#define QUILTRA_COLOUR_AUTO 3

/* The direction of quiltra_concat and quiltra_concat_ex. */
#define QUILTRA_HORIZONTAL 0
#define QUILTRA_VERTICAL 1

/* The names of 0.2.0, kept for the code that uses them. */
#define QUILTRA_TOP_LEFT QUILTRA_ANCHOR_TOP_LEFT
#define QUILTRA_TOP QUILTRA_ANCHOR_TOP
#define QUILTRA_TOP_RIGHT QUILTRA_ANCHOR_TOP_RIGHT
#define QUILTRA_LEFT QUILTRA_ANCHOR_LEFT
#define QUILTRA_CENTRE QUILTRA_ANCHOR_CENTRE
#define QUILTRA_RIGHT QUILTRA_ANCHOR_RIGHT
#define QUILTRA_BOTTOM_LEFT QUILTRA_ANCHOR_BOTTOM_LEFT
#define QUILTRA_BOTTOM QUILTRA_ANCHOR_BOTTOM
#define QUILTRA_BOTTOM_RIGHT QUILTRA_ANCHOR_BOTTOM_RIGHT
#define QUILTRA_NEAREST QUILTRA_FILTER_NEAREST
#define QUILTRA_AREA QUILTRA_FILTER_AREA
#define QUILTRA_LANCZOS3 QUILTRA_FILTER_LANCZOS3

/* Where one input of concat or grid landed. */
typedef struct quiltra_placement {
    int x, y, width, height;  /* as drawn, after scaling; 0s when not placed */
    int error;                /* QUILTRA_OK, or the code of the failure when skipped */
    char message[512];        /* the loader's message when skipped, else "" */
} quiltra_placement;

/* A rectangle of the canvas: columns x .. x + width - 1, rows y .. y +
   height - 1. */
typedef struct quiltra_rect {
    int x, y, width, height;
} quiltra_rect;

/* A font's bytes in memory (see "Text: captions and watermarks"). */
typedef struct quiltra_font_data {
    const void *data;
    size_t size;
} quiltra_font_data;

/* One input: a file (path set), encoded bytes of an input format (path NULL,
   width 0), or raw 8-bit straight RGBA pixels (path NULL, width > 0). */
typedef struct quiltra_image {
    const char *path;     /* a file, or NULL to use data */
    const void *data;     /* encoded bytes, or raw pixels when width > 0 */
    size_t size;          /* bytes at data */
    int width, height;    /* raw pixels: the image's sides */
    int stride;           /* raw pixels: bytes from one row to the next; 0 = 4 * width */
} quiltra_image;

/* Formats (quiltra_output.format, and what quiltra_probe reports). */
#define QUILTRA_FORMAT_JPEG 1
#define QUILTRA_FORMAT_PNG 2
#define QUILTRA_FORMAT_BMP 3
#define QUILTRA_FORMAT_RGBA 4 /* raw pixels, rows of 4 * width bytes; memory only */
#define QUILTRA_FORMAT_WEBP 5 /* read and written (see WebP output) */
#define QUILTRA_FORMAT_GIF 6  /* read only */
#define QUILTRA_FORMAT_HEIC 7 /* read only: HEIF with HEVC, or another HEIF */
#define QUILTRA_FORMAT_AVIF 8 /* read only: HEIF with AV1 */
/* The names of 0.2.0, kept. */
#define QUILTRA_JPEG QUILTRA_FORMAT_JPEG
#define QUILTRA_PNG QUILTRA_FORMAT_PNG
#define QUILTRA_BMP QUILTRA_FORMAT_BMP
#define QUILTRA_RGBA QUILTRA_FORMAT_RGBA

/* Where the result goes, and what it became. */
typedef struct quiltra_output {
    const char *path;     /* a file (written whole or not at all), or NULL for memory */
    int format;           /* 0: by path's extension, else the input's format;
                             or QUILTRA_FORMAT_JPEG, _PNG, _BMP, _RGBA, _WEBP */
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
    /* Layout, scaling and orientation (see that section). */
    int anchor;           /* QUILTRA_ANCHOR_TOP_LEFT..BOTTOM_RIGHT. overlay: the base's edge
                             x, y are measured inward from (0 = top-left); grid:
                             placement in the cell (0 = centre); resize: placement
                             when padded (0 = centre) */
    int clip;             /* overlay: keep the canvas at the base's size */
    int gap, margin;      /* concat, grid: pixels between images, around the whole */
    int align;            /* concat: QUILTRA_ALIGN_* on the cross axis */
    int cell_width, cell_height;  /* grid: 0 = cell_size */
    int enlarge;          /* grid, resize: scale smaller images up to fit too */
    int filter;           /* grid, resize: QUILTRA_FILTER_NEAREST, _AREA, _LANCZOS3 */
    int orient;           /* every operation: apply each input's EXIF orientation */
    int pad;              /* resize: the result is exactly width x height */
    int skip_unreadable;  /* concat, grid: leave out inputs that cannot be read or decoded */
    quiltra_placement *layout;  /* concat, grid: the caller's count records, filled on success */
    int threads;          /* 0 or 1: the calling thread only; N > 1: up to N threads
                             for this call; QUILTRA_THREADS_AUTO (any negative):
                             one per CPU the process may use (see Threads, progress and cancelling) */
    int (*progress)(void *context, int done, int total);
                          /* called on the calling thread with (0, total) first,
                             then after each input, (total, total) just before
                             encoding; non-zero cancels: "OP: cancelled" */
    void *progress_context; /* passed to progress */
    /* Limits (see Limits for untrusted input). */
    uint64_t max_pixels;  /* every operation: refuse an input declaring more
                             pixels, before it is decoded; 0 = no limit */
    uint64_t max_canvas_pixels; /* every operation: refuse a canvas of more
                             pixels, before it is allocated; 0 = no limit */
    const int *cancel;    /* every operation: while the call runs, a non-zero
                             value (set from any thread or a signal handler)
                             cancels it at its next check, up to the moment the
                             output is put in place: "OP: cancelled" */
    /* Text (see "Text: captions and watermarks"). */
    const char *caption;  /* concat, grid: each input's caption from this template
                             (%f file name, %n index, %w width, %h height, %% a %);
                             NULL: no captions */
    const char *const *captions;  /* concat, grid: count UTF-8 captions, used instead
                             of caption (a NULL entry: none for that input) */
    const char *font;     /* concat, grid, text: a TrueType or OpenType font file;
                             NULL: font_data, else DejaVu Sans */
    const quiltra_font_data *font_data;  /* the font's bytes, when font is NULL */
    int font_size;        /* pixels per em, 0..1024; 0: 14 for captions, 32 for text */
    uint32_t caption_colour;  /* captions' and text's 0xRRGGBBAA; 0: opaque black */
    quiltra_rect *caption_layout;  /* concat, grid: the caller's count rectangles
                             of the captions, filled on success */
    /* Blend modes, tiling, fit, crop and extend (see that section). */
    int blend_mode;       /* overlay: QUILTRA_BLEND_* (0 = over, the overlay rule) */
    int tile;             /* overlay: repeat the top across the canvas from where it lands */
    int fit;              /* grid, resize: QUILTRA_FIT_CONTAIN (0, the fitting rule),
                             _COVER, _FILL */
    int extend_top, extend_right, extend_bottom, extend_left;
                          /* resize, crop: pixels of background added at each edge */
    /* Metadata and colour (see that section). */
    int metadata;         /* QUILTRA_METADATA_DROP (0) or _KEEP: the chosen input's
                             EXIF and XMP in the output */
    int colour;           /* QUILTRA_COLOUR_IGNORE (0), _KEEP, _SRGB or _AUTO */
    /* WebP output (see WebP output). */
    int webp_quality;     /* 1..100; 0 = 80: lossy quality, lossless effort */
    int webp_lossless;    /* non-zero: lossless WebP */
    int shrink_on_load;   /* grid, resize: decode a JPEG drawn at half its size or
                             less at 1/2, 1/4 or 1/8 of it (see Shrink on load) */
} quiltra_options;

#define QUILTRA_THREADS_AUTO (-1)

/* Error codes: the kind of the calling thread's last failure. */
#define QUILTRA_OK 0
#define QUILTRA_E_ARGUMENT 1 /* a bad argument or option */
#define QUILTRA_E_READ 2     /* an input could not be read */
#define QUILTRA_E_FORMAT 3   /* an input is none of the input formats */
#define QUILTRA_E_DECODE 4   /* an input could not be decoded */
#define QUILTRA_E_MEMORY 5   /* out of memory, or a size beyond what can be held */
#define QUILTRA_E_WRITE 6    /* the output could not be written */
#define QUILTRA_E_CANCELLED 7 /* the progress callback or the cancel flag asked to stop */
#define QUILTRA_E_LIMIT 8     /* an input or the canvas is beyond a limit of the options */

/* quiltra_overlay on images in memory or files, with options. Fallback
   format of a file: the top's, else the base's (see Inputs); of a memory
   output: the base's, else the top's, so a photo stamped with a logo
   comes back in the photo's format. */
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

/* The size and format (QUILTRA_FORMAT_JPEG, _PNG, _BMP, _WEBP, _GIF, _HEIC
   or _AVIF) of one input from its header, without decoding its pixels:
   the file (or encoded bytes) is
   read whole, admitted by its signature and checked by the same guards as
   a decode, then only its header is parsed. So a file that the guards
   refuse fails here with the loader's message and code, and where both
   succeed the size is the decoded one; a file can still probe and then
   fail to decode past its header. A raw image is checked as an input and
   reports its own sides and QUILTRA_FORMAT_RGBA. Returns 1, or 0 with a message
   of the table above (OP "probe", the input "<memory #0>"); the out
   values are set only on success, and any of the pointers may be NULL. */
QUILTRA_API int quiltra_probe(const quiltra_image *image, int *width, int *height, int *format);

/* Draws UTF-8 text over the image base: a watermark (see "Text: captions
   and watermarks"). Fallback format: the base's. */
QUILTRA_API int quiltra_text_ex(const quiltra_image *base, const char *text, quiltra_output *out,
                                int x, int y, float opacity, const quiltra_options *options);

/* Scales one image to fit inside width x height (see Resize): a
   thumbnail. Fallback format: the input's. */
QUILTRA_API int quiltra_resize_ex(const quiltra_image *in, quiltra_output *out, int width,
                                  int height, const quiltra_options *options);

/* ---------------------------------------------------------------------------
   Blend modes, layers, tiling, fit, crop and extend (options->blend_mode,
   ->tile, ->fit, ->extend_*; quiltra_composite_ex, quiltra_crop_ex).

   Every field is 0 by default, and 0 keeps the bytes of the calls above.

   Blend modes (overlay's blend_mode, each layer's mode)
     How the top is composited onto the canvas where it lies; the canvas
     pixels it does not cover are left as they are, whatever the mode (so
     clear, source, in and the like act only under the top). The 25 modes
     of libvips and sharp, with their numbers (QUILTRA_BLEND_*) and names:
        0 over       1 clear        2 source       3 in          4 out
        5 atop       6 dest         7 dest-over    8 dest-in     9 dest-out
       10 dest-atop 11 xor         12 add         13 saturate   14 multiply
       15 screen    16 overlay     17 darken      18 lighten    19 colour-dodge
       20 colour-burn 21 hard-light 22 soft-light 23 difference 24 exclusion
     ("color-dodge" and "color-burn" name 19 and 20 too). For top pixel s
     and canvas pixel d at opacity o (clamped to 0..1 as overlay's), in
     double precision, every product and sum evaluated left to right
     exactly as written:
       t = (sA / 255) o      u = dA / 255      S = sc / 255, D = dc / 255
                                               for each colour channel c
       A = min(1, a)         alpha = byte(A 255)
       colour = 0 when A <= 0, else byte(min(1, k) 255)
     byte(v) adds 0.5, truncates toward zero and limits to 0..255 (the
     overlay rule's conversion); min(1, x) is 1 < x ? 1 : x.
     Porter-Duff operators, with factors Fa of the top and Fb of the canvas:
       a = t Fa + u Fb       k = (S t Fa + D u Fb) / A
         over      1, 1 - t      clear     0, 0          source    1, 0
         in        u, 0          out       1 - u, 0      atop      u, 1 - t
         dest      0, 1          dest-over 1 - u, 1      dest-in   0, t
         dest-out  0, 1 - t      dest-atop 1 - u, t      xor       1 - u, 1 - t
         add       1, 1
     over is the overlay rule itself, operation for operation: the same
     bytes as before for every pair of pixels and every opacity.
     saturate follows libvips, whose documentation defines its modes by the
     cairo operators: the top adds only as much coverage as the canvas
     leaves free, so an opaque canvas stays as it is:
       a = t + u             k = (S m + D u) / A,  m = t < 1 - u ? t : 1 - u
     The separable modes of W3C Compositing and Blending Level 1:
       a = t + u (1 - t)     k = (S t (1 - u) + B t u + D u (1 - t)) / A
     with B = B(D, S), D the canvas and S the top:
       multiply      D S
       screen        D + S - D S
       overlay       D <= 0.5: S (2 D); else S + (2 D - 1) - S (2 D - 1)
       darken        D < S ? D : S
       lighten       D > S ? D : S
       colour-dodge  0 if D == 0; else 1 if S == 1; else min(1, D / (1 - S))
       colour-burn   1 if D == 1; else 0 if S == 0; else 1 - min(1, (1 - D) / S)
       hard-light    S <= 0.5: D (2 S); else D + (2 S - 1) - D (2 S - 1)
       soft-light    S <= 0.5: D - (1 - 2 S) D (1 - D); else D + (2 S - 1) (E - D)
                     with E = ((16 D - 12) D + 4) D if D <= 0.25, else sqrt(D)
       difference    D > S ? D - S : S - D
       exclusion     D + S - 2 D S
     (libvips 8.14 mixes several of these on premultiplied colour, so its
     translucent pixels differ from these; for opaque pairs it agrees up to
     its truncation where this rounds.)

   Tiling (overlay's tile, each layer's tile)
     The top lands where it would without tiling (its anchor and offsets)
     and is repeated from there across the whole canvas, every width and
     height pixels in all four directions: canvas pixel (X, Y) takes the
     top's pixel (floor_mod(X - x0, w), floor_mod(Y - y0, h)), (x0, y0)
     being where its top-left landed. A tiled top never grows the canvas;
     in a composite it covers the canvas as it stands when it is drawn (a
     later layer that grows the canvas does not extend the tiles).

   Composite (quiltra_composite_ex)
     The base and count layers, each a quiltra_layer record, drawn in order
     on one canvas: the result of overlaying layer 0 on the base, then
     layer 1 on that, and so on, each by its own offsets, anchor, opacity,
     mode and tiling, with overlay's canvas rule: the base at the top-left,
     the canvas growing right and down to hold each untiled layer (unless
     options->clip), and each layer anchored against the canvas as it
     stands before it is drawn. So a composite gives the bytes of that
     chain of overlays through memory (QUILTRA_FORMAT_RGBA). The inputs
     (the base, then the layers in order) are decoded ahead on the call's
     threads as concat's are, and every layer is held until the last one is
     in (the canvas's size depends on all of them). Fallback format, as
     overlay's: of a file, the last layer's with a format, else the base's;
     of a memory output, the base's, else the last layer's. The loader names the
     base "<memory #0>" and layer i "<memory #i+1>". Progress counts
     count + 1 inputs.

   Fit (grid, resize)
     options->fit says how an image is scaled to a box (a grid cell; the
     resize box), with the filter as before:
       QUILTRA_FIT_CONTAIN 0  the fitting rule above (enlarge as before)
       QUILTRA_FIT_COVER   1  scaled by s = max(W / w, H / h) to fw x fh =
                              (int)(w s + 0.5) x (int)(h s + 0.5), each at
                              least its bound: the box is filled and one
                              side overhangs it; the scaled image is placed
                              against the box by the anchor rule and what
                              lies outside the box is cut off (centred,
                              X = floor((W - fw) / 2) as in Anchors: an odd
                              overhang loses its extra pixel on the left
                              or top)
       QUILTRA_FIT_FILL    2  stretched to exactly W x H
     cover and fill always fill the box, enlarging as needed (enlarge is
     for contain alone), and need both sides of the box: resize with a side
     of 0 fails with "resize: fit cover and fill need width and height > 0".
     resize's result is then exactly width x height; the grid's layout
     records the part drawn in the cell.

   Crop (quiltra_crop_ex) and extend (resize, crop)
     quiltra_crop_ex keeps the width x height pixels whose top-left is at
     x, y of the image (after orient); width 0 or height 0 reaches the
     image's right or bottom edge. The rectangle must lie inside the image.
     options->extend_top, _right, _bottom and _left (each >= 0) then add
     that many pixels of background at each edge of resize's or crop's
     result (a crop of the whole image with extend is a border). Output
     format fallback: the input's.

   Messages (E_ARGUMENT unless said)
       "OP: blend_mode must be 0..24", "OP: fit must be 0..2",
       "OP: extend_top must be >= 0" (and _right, _bottom, _left)
       "composite: NULL input/output"    base or out NULL, or a base with
                                         neither path nor data
       "composite: count must be >= 0"
       "composite: NULL layers"          count > 0 and layers NULL
       "composite: layers[%d].size is %zu, not that of layers[0] (%zu)"
       "composite: layers[0].size must be at least %zu"  (up to tile)
       "composite: layers[%d] is NULL"   an image with neither path nor data
       "composite: layers[%d].anchor must be 0..9"
       "composite: layers[%d].mode must be 0..24"
       "crop: NULL input/output"
       "crop: x, y, width and height must be >= 0"
       "crop: %dx%d at %d,%d is outside the %dx%d image"  after loading
       "resize: fit cover and fill need width and height > 0"
       "OP: out of memory" (E_MEMORY), "OP: cannot write %s" (E_WRITE),
       "OP: cancelled" (E_CANCELLED), and the loader's messages, as for
       every operation. */

/* One layer of quiltra_composite_ex. size first: set it to
   sizeof(quiltra_layer); every record of one call has the same size. */
typedef struct quiltra_layer {
    size_t size;          /* sizeof(quiltra_layer) */
    quiltra_image image;  /* the layer's image */
    int x, y;             /* offsets inward from the anchored edges, as overlay's */
    int anchor;           /* QUILTRA_ANCHOR_*: the canvas's edge x, y count from (0 = top-left) */
    float opacity;        /* 0..1 (clamped), scales the layer's alpha */
    int mode;             /* QUILTRA_BLEND_* (0 = over) */
    int tile;             /* non-zero: repeated across the canvas from where it lands */
} quiltra_layer;

/* Draws count layers in order over the base on one canvas (see
   Composite). Reads the output options, background, flatten, clip,
   orient, threads and progress. Fallback format as overlay's (see
   Composite). */
QUILTRA_API int quiltra_composite_ex(const quiltra_image *base, const quiltra_layer *layers, int count,
                                     quiltra_output *out, const quiltra_options *options);

/* Cuts the width x height rectangle at x, y out of the image (0 for a
   side: to the edge), then adds options->extend_* (see Crop and extend).
   Fallback format: the input's. */
QUILTRA_API int quiltra_crop_ex(const quiltra_image *in, quiltra_output *out, int x, int y, int width,
                                int height, const quiltra_options *options);

/* What quiltra_probe_ex reports. size first, as in quiltra_options: set it
   to sizeof(quiltra_probe_info); fields beyond it are not written. */
typedef struct quiltra_probe_info {
    size_t size;                      /* sizeof(quiltra_probe_info) */
    int width, height;                /* as stored */
    int format;                       /* QUILTRA_FORMAT_JPEG, ... _AVIF, or _RGBA */
    int orientation;                  /* EXIF orientation 1..8; 1 when none */
    int upright_width, upright_height;  /* the size as displayed: sides swapped for 5..8 */
} quiltra_probe_info;

/* quiltra_probe with the orientation: the same reading, checks and
   messages, plus "probe: NULL info". The fields are set only on success. */
QUILTRA_API int quiltra_probe_ex(const quiltra_image *image, quiltra_probe_info *info);

/* ---------------------------------------------------------------------------
   Options as data: the table behind the tool and the bindings.

   Every field of quiltra_options is described by one record of the
   library's option table: its name, the operations that read it, what it
   holds and its range. The quiltra tool builds its flags, help texts and
   per-command refusals from this table, and the Python binding its
   keywords and its view of the struct, so an option means the same and is
   checked the same everywhere. A host's own front end may do the same.

       for (int i = 0; quiltra_option_at(i); i++) {
           const quiltra_option_info *o = quiltra_option_at(i);
           if (o->operations & QUILTRA_OP_GRID) printf("%s: %s\n", o->name, o->summary);
       }

   Scope: an operation reads, and checks, only the fields whose record
   names it; every other field of the options is ignored by that
   operation, whatever it holds. (Each _ex comment and quiltra_options list
   them too.) The table is in check order: when several fields are out of
   range the first one's message is reported, and the output format is
   checked right after the "output" group.

   Value texts (quiltra_option_set): QUILTRA_TYPE_INT a decimal integer in
   min..max; QUILTRA_TYPE_FLAG 1, 0, true, false, yes, no, on or off (ASCII,
   any case); QUILTRA_TYPE_CHOICE one of the choices' names (any ASCII case)
   or its number; QUILTRA_TYPE_COLOUR #rgb, #rgba, #rrggbb, #rrggbbaa (hex,
   #rgb standing for #rrggbb as in CSS), r,g,b or r,g,b,a (decimal 0..255),
   "transparent" (0x00000000) or one of the 148 CSS named colours (CSS Color
   Module Level 4: "white", "rebeccapurple", ...; any ASCII case), alpha
   opaque unless given. QUILTRA_TYPE_TEXT any text: the field keeps the
   pointer it is given, not a copy, so the text must stay valid until the
   options are last used. QUILTRA_TYPE_POINTER fields (layout, progress,
   progress_context, captions, font_data, caption_layout) are set in code
   only.

   Messages (E_ARGUMENT) of quiltra_option_set:
       "unknown option '%s'"             no field or alias of that name
       "NAME: '%s' is not an integer from MIN to MAX"
       "NAME: '%s' is not a flag (1, 0, true, false, yes, no, on, off)"
       "NAME: '%s' is not one of CHOICES" (the names, comma-separated)
       "NAME: '%s' is not a colour (#rrggbb, #rrggbbaa, #rgb, #rgba, r,g,b[,a]
        with each 0..255, or a CSS colour name)"
       "NAME: set in code only"           a pointer field
       "NAME: not in these options"       options->size does not reach it
       "NULL options/name/value"
   NAME being the field's name, never an alias. */

/* The operations, as bits of quiltra_option_info.operations. */
#define QUILTRA_OP_OVERLAY (1u << 0)
#define QUILTRA_OP_BLEND (1u << 1)
#define QUILTRA_OP_CONCAT (1u << 2)
#define QUILTRA_OP_GRID (1u << 3)
#define QUILTRA_OP_RESIZE (1u << 4)
#define QUILTRA_OP_TEXT (1u << 5)
#define QUILTRA_OP_COMPOSITE (1u << 6)
#define QUILTRA_OP_CROP (1u << 7)

/* What a field holds. */
#define QUILTRA_TYPE_INT 1     /* int, min..max */
#define QUILTRA_TYPE_FLAG 2    /* int: 0 off, anything else on */
#define QUILTRA_TYPE_CHOICE 3  /* int: one of the choices' values */
#define QUILTRA_TYPE_COLOUR 4  /* uint32_t 0xRRGGBBAA */
#define QUILTRA_TYPE_POINTER 5 /* a data or function pointer */
#define QUILTRA_TYPE_UINT64 6  /* uint64_t, min..max */
#define QUILTRA_TYPE_TEXT 7    /* const char *, UTF-8 */

/* One name of a QUILTRA_TYPE_CHOICE field and its value; several names
   may share a value ("centre" and "center"). */
typedef struct quiltra_choice {
    const char *name;
    int value;
} quiltra_choice;

/* One field of quiltra_options. size first: fields beyond it belong to a
   newer library than the caller's header, and a caller reads only what its
   own sizeof(quiltra_option_info) covers. Every pointer is to constant
   data of the library, valid while it is loaded. */
typedef struct quiltra_option_info {
    size_t size;              /* sizeof(quiltra_option_info) of the library */
    const char *name;         /* the field's name, e.g. "jpeg_quality" */
    const char *aliases;      /* other names the tool and bindings take for it,
                                 space-separated ("quality"), or "" */
    int type;                 /* QUILTRA_TYPE_* */
    unsigned operations;      /* QUILTRA_OP_* bits of the operations that read it */
    size_t offset;            /* offsetof(quiltra_options, field) */
    size_t field_size;        /* sizeof the field */
    int64_t min, max;         /* _INT and _CHOICE: the values accepted */
    const quiltra_choice *choices;  /* _CHOICE: ended by a NULL name; else NULL */
    const char *group;        /* "output", "layout", "scaling", "input" or "call" */
    const char *summary;      /* one line: what it does and what 0 means */
} quiltra_option_info;

/* The record of the index-th field (0 first, in check order), or NULL when
   index is out of range. */
QUILTRA_API const quiltra_option_info *quiltra_option_at(int index);

/* The record of the field called name, or of which name is an alias (ASCII
   case matters: names are lower case); NULL when there is none. */
QUILTRA_API const quiltra_option_info *quiltra_option_find(const char *name);

/* Sets the field called name (or an alias) of *options from text, as the
   tool and the bindings read a value (see "Value texts"); options->size
   must already be set. Returns 1, or 0 with a message of the table above
   (the field untouched). Sets the last error either way, like every call. */
QUILTRA_API int quiltra_option_set(quiltra_options *options, const char *name, const char *value);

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
