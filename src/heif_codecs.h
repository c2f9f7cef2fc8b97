// heif_codecs.h: the HEVC and AV1 decoders that libheif calls for this
// library's decodes: libde265 and dav1d behind libheif's decoder plugin
// interface, registered on each of our contexts only (a host's own use of
// libheif keeps libheif's plugins). heif_codecs.cpp includes nothing of
// the library but this header and msan.h.
//
// libheif's own plugins for these decoders start threads (libde265 one
// worker, dav1d one per CPU) and, for dav1d, leak a block when a decode
// fails. These decode on the calling thread (libde265 without worker
// threads, dav1d with n_threads 1 and a frame delay of 1), release every
// block on every path, and refuse a frame of more pixels than libheif's
// limit allows. Decoding is exact in both codecs, so the pixels are those
// of libheif's plugins; a test holds them to heif-convert's.
#pragma once

struct heif_context;

// Registers both decoders on the context, ahead of libheif's own.
void heif_codecs_register(heif_context *context);
