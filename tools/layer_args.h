/* The layers of `quiltra composite`: one --layer argument, or a JSON list
   of them, read into records. Uses the library's option table for the
   anchor and blend-mode names, and the C library.

   A --layer argument is FILE[:x,y][:anchor][:mode][:opacity][:tile]: the
   fields after the file, in any order, each at most once, are told apart
   by their form (two integers joined by a comma, an anchor name, a blend
   mode name, a decimal number, the word "tile"). They are read from the
   right: the first part that is none of these ends them, so a file name
   may hold ':' ("C:/a.png" is a file). An empty last part ("odd:tile:")
   ends them at once: what is before it is the file, as it stands.

   A JSON list holds, per layer, a string (the file) or an object with the
   keys "image" (a string, required), "x", "y" (integers), "anchor", "mode"
   (names), "opacity" (a number) and "tile" (true or false); any other key
   is refused. */
#ifndef QUILTRA_LAYER_ARGS_H
#define QUILTRA_LAYER_ARGS_H

#include <stddef.h>

struct layer_arg {
    char *path;  /* malloc'd */
    int x, y;
    int anchor;  /* 0..9 */
    int mode;    /* 0..24 */
    float opacity;  /* 1 unless given */
    int tile;
};

/* Reads one --layer argument into *layer; 1, or 0 with a one-line reason
   in err (n bytes). */
int layer_arg_parse(const char *text, struct layer_arg *layer, char *err, size_t n);

/* Reads a JSON list of size bytes into a malloc'd array of *count records
   (layer_args_free releases it); 1, or 0 with a reason in err (nothing
   left allocated). */
int layer_json_parse(const char *text, size_t size, struct layer_arg **layers, int *count, char *err,
                     size_t n);

void layer_args_free(struct layer_arg *layers, int count);

#endif
