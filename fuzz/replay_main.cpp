// Replay driver: runs the fuzz target once on every file given, and on every
// file under every folder given, so kept inputs run as an ordinary test
// without libFuzzer.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int s_count;

static void replay_file(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) fprintf(stderr, "cannot read %s\n", path), exit(1);
    // An exactly sized copy, so that a read past the input's end is caught.
    size_t cap = 1 << 16, size = 0, n;
    uint8_t *data = (uint8_t *)malloc(cap);
    while (data && (n = fread(data + size, 1, cap - size, f)) > 0) {
        size += n;
        if (size == cap) data = (uint8_t *)realloc(data, cap *= 2);
    }
    fclose(f);
    if (!data) fprintf(stderr, "out of memory reading %s\n", path), exit(1);
    uint8_t *exact = (uint8_t *)malloc(size ? size : 1);
    memcpy(exact, data, size);
    free(data);
    LLVMFuzzerTestOneInput(exact, size);
    free(exact);
    s_count++;
}

static int by_name(const struct dirent **a, const struct dirent **b) {
    return strcmp((*a)->d_name, (*b)->d_name);
}

static void replay(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) fprintf(stderr, "no such input: %s\n", path), exit(1);
    if (!S_ISDIR(st.st_mode)) return replay_file(path);
    struct dirent **names;
    int n = scandir(path, &names, NULL, by_name);
    if (n < 0) fprintf(stderr, "cannot list %s\n", path), exit(1);
    for (int i = 0; i < n; i++) {
        if (names[i]->d_name[0] != '.') {
            size_t len = strlen(path) + strlen(names[i]->d_name) + 2;
            char *child = (char *)malloc(len);
            snprintf(child, len, "%s/%s", path, names[i]->d_name);
            replay(child);
            free(child);
        }
        free(names[i]);
    }
    free(names);
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE-OR-FOLDER...\n", argv[0]);
        return 2;
    }
    for (int i = 1; i < argc; i++) replay(argv[i]);
    printf("%s: replayed %d inputs\n", argv[0], s_count);
    return 0;
}
