// Fuzz target: the tool's readers of composite layers (tools/layer_args.c):
// the whole input as a JSON list, then each of its lines as a --layer
// text. Every success must hold records in range with a file name; every
// failure a one-line reason, and nothing left allocated.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include "layer_args.h"
}

#include "check.h"

static void check_layer(const layer_arg *l) {
    FUZZ_CHECK(l->path && l->path[0], "a layer without a file");
    FUZZ_CHECK(l->anchor >= 0 && l->anchor <= 9 && l->mode >= 0 && l->mode <= 24, "anchor %d, mode %d", l->anchor, l->mode);
    FUZZ_CHECK(l->opacity >= 0.0f && l->opacity <= 1.0f, "opacity %g", (double)l->opacity);
}

static void check_reason(const char *err) {
    size_t n = strlen(err);
    FUZZ_CHECK(n > 0 && !memchr(err, '\n', n), "reason \"%s\"", err);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char err[256];
    layer_arg *list = NULL;
    int count = -1;
    err[0] = 0;
    if (layer_json_parse((const char *)data, size, &list, &count, err, sizeof err)) {
        FUZZ_CHECK(count >= 1, "%d layers", count);
        for (int i = 0; i < count; i++) check_layer(&list[i]);
        layer_args_free(list, count);
    } else {
        check_reason(err);
    }
    // Each line as one --layer text (NUL-ended copies, as argv gives them).
    char *text = (char *)malloc(size + 1);
    if (!text) return 0;
    memcpy(text, data, size);
    text[size] = 0;
    for (char *line = text, *next; line; line = next) {
        next = strchr(line, '\n');
        if (next) *next++ = 0;
        layer_arg l;
        err[0] = 0;
        if (layer_arg_parse(line, &l, err, sizeof err)) {
            check_layer(&l);
            FUZZ_CHECK(strlen(l.path) <= strlen(line), "file longer than the text");
            free(l.path);
        } else {
            check_reason(err);
        }
    }
    free(text);
    return 0;
}
