/* The C call the Node binding's tests compare against: one operation on
   files, options set by name through quiltra_option_set, the result taken
   in memory and written to a file as it came.

     reference OP FORMAT P0 P1 P2 P3 RESULT [NAME=VALUE]... -- INPUT...

   OP is overlay, blend, concat, grid, resize, text, composite, crop or
   probe; FORMAT the quiltra_output format number; P0..P3 the operation's
   numbers (overlay and text x y opacity, blend alpha, concat direction,
   grid columns cell, resize width height, crop x y width height; unused
   ones 0). Beside the options, @text=WORDS gives text its words, each
   @caption=TEXT (or @nocaption, a NULL entry) adds one entry of
   options->captions, in order, and each @layer=X,Y,ANCHOR,MODE,OPACITY,TILE
   one layer of composite, whose images are the inputs after the base.
   On success RESULT holds the bytes (for
   probe, "W H FORMAT ORIENTATION UW UH"); on failure RESULT holds
   "CODE ERRNO MESSAGE" and the exit status is 1. An input "raw:W:H:FILE"
   is FILE's bytes as raw RGBA pixels of W x H. */
#include <quiltra.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void *read_file(const char *path, size_t *size) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    size_t cap = 1 << 16, n = 0;
    char *data = malloc(cap);
    size_t got;
    while (data && (got = fread(data + n, 1, cap - n, f)) > 0) {
        n += got;
        if (n == cap) data = realloc(data, cap *= 2);
    }
    fclose(f);
    *size = n;
    return data;
}

static int write_result(const char *path, const void *data, size_t size) {
    FILE *f = fopen(path, "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        fprintf(stderr, "reference: cannot write %s\n", path);
        exit(2);
    }
    return 0;
}

static int fail(const char *path) {
    char text[700];
    int n = snprintf(text, sizeof text, "%d %d %s", quiltra_last_error_code(), quiltra_last_errno(),
                     quiltra_last_error());
    write_result(path, text, (size_t)n);
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 9) {
        fprintf(stderr, "usage: reference OP FORMAT P0 P1 P2 P3 RESULT [NAME=VALUE]... -- INPUT...\n");
        return 2;
    }
    const char *op = argv[1], *result = argv[7];
    double p0 = atof(argv[3]), p1 = atof(argv[4]), p2 = atof(argv[5]), p3 = atof(argv[6]);
    quiltra_options options;
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    const char *words = "";
    const char *captions[64];
    int ncaptions = 0;
    quiltra_layer layers[64];
    int nlayers = 0;
    int i = 8;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (!strncmp(argv[i], "@layer=", 7)) {
            if (nlayers == 64) return 2;
            quiltra_layer *l = &layers[nlayers++];
            memset(l, 0, sizeof *l);
            l->size = sizeof *l;
            double opacity; /* read as the binding's double, then made a float */
            if (sscanf(argv[i] + 7, "%d,%d,%d,%d,%lf,%d", &l->x, &l->y, &l->anchor, &l->mode, &opacity, &l->tile) != 6)
                return 2;
            l->opacity = (float)opacity;
            continue;
        }
        if (!strncmp(argv[i], "@text=", 6)) {
            words = argv[i] + 6;
            continue;
        }
        if (!strncmp(argv[i], "@caption=", 9) || !strcmp(argv[i], "@nocaption")) {
            if (ncaptions == 64) return 2;
            captions[ncaptions++] = argv[i][1] == 'c' ? argv[i] + 9 : NULL;
            options.captions = captions;
            continue;
        }
        char *eq = strchr(argv[i], '=');
        if (!eq) return 2;
        *eq = '\0';
        if (!quiltra_option_set(&options, argv[i], eq + 1)) return fail(result);
    }
    int count = i < argc ? argc - i - 1 : 0;
    quiltra_image *images = calloc((size_t)count + 1, sizeof *images);
    for (int k = 0; k < count; k++) {
        const char *arg = argv[i + 1 + k];
        int w, h, at;
        if (sscanf(arg, "raw:%d:%d:%n", &w, &h, &at) == 2) {
            images[k].data = read_file(arg + at, &images[k].size);
            images[k].width = w;
            images[k].height = h;
        } else {
            images[k].path = arg;
        }
    }
    quiltra_output out = {NULL, atoi(argv[2]), NULL, 0, 0, 0};
    int ok = 0;
    if (!strcmp(op, "overlay")) ok = quiltra_overlay_ex(&images[0], &images[1], &out, (int)p0, (int)p1, (float)p2, &options);
    else if (!strcmp(op, "blend")) ok = quiltra_blend_ex(&images[0], &images[1], &out, (float)p0, &options);
    else if (!strcmp(op, "concat")) ok = quiltra_concat_ex(images, count, &out, (int)p0, &options);
    else if (!strcmp(op, "grid")) ok = quiltra_grid_ex(images, count, &out, (int)p0, (int)p1, &options);
    else if (!strcmp(op, "resize")) ok = quiltra_resize_ex(&images[0], &out, (int)p0, (int)p1, &options);
    else if (!strcmp(op, "text")) ok = quiltra_text_ex(&images[0], words, &out, (int)p0, (int)p1, (float)p2, &options);
    else if (!strcmp(op, "composite")) {
        if (count != nlayers + 1) return 2;
        for (int k = 0; k < nlayers; k++) layers[k].image = images[k + 1];
        ok = quiltra_composite_ex(&images[0], layers, nlayers, &out, &options);
    } else if (!strcmp(op, "crop")) ok = quiltra_crop_ex(&images[0], &out, (int)p0, (int)p1, (int)p2, (int)p3, &options);
    else if (!strcmp(op, "probe")) {
        quiltra_probe_info info;
        memset(&info, 0, sizeof info);
        info.size = sizeof info;
        if (!quiltra_probe_ex(&images[0], &info)) return fail(result);
        char text[128];
        int n = snprintf(text, sizeof text, "%d %d %d %d %d %d", info.width, info.height, info.format,
                         info.orientation, info.upright_width, info.upright_height);
        return write_result(result, text, (size_t)n);
    } else {
        return 2;
    }
    if (!ok) return fail(result);
    write_result(result, out.data, out.size);
    quiltra_free(out.data);
    for (int k = 0; k < count; k++) free((void *)images[k].data);
    free(images);
    return 0;
}
