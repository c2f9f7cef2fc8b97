// A deflate decoder for the PNG decoder that accepts exactly the streams
// the codec's own inflater decodes and gives the same bytes for them, or
// declines. Plain functions on plain memory; needs nothing else from the
// library.
#pragma once

#include <stddef.h>

enum {
    INFLATE_OK = 1,        // out holds exactly the stream's bytes, *produced of them
    INFLATE_DECLINED = 0,  // the codec's inflater may decide otherwise: let it
    INFLATE_NO_MEMORY = -1
};

// Inflates the raw deflate stream in[0, in_size) into out[0, capacity).
// out must have 16 writable bytes beyond capacity (the copy loop writes in
// whole words). Declines, where the codec would:
// - fail: a stream that does not end within in_size with at least 2 bytes
//   to spare (the codec's bit reader refuses a code it cannot read 16 bits
//   ahead of), a code that is over-subscribed or that leaves a bit pattern
//   unassigned which the stream then uses, a distance beyond the output,
//   block type 3, a bad stored-block length;
// - do something no correct inflater does: literal/length symbols 286 and
//   287 or distance symbols 30 and 31 (the codec reads them as zero-length
//   matches or zero distances);
// - or decode more than capacity bytes (the codec keeps extra data, which
//   the PNG decoder would then ignore; too rare to be worth the buffer).
int png_inflate(const unsigned char *in, size_t in_size, unsigned char *out, size_t capacity,
                size_t *produced);
