/* consumer: builds against an installed quiltra and makes a contact sheet
   of the images named on its command line. */
#include <stdio.h>

#include <quiltra.h>

int main(int argc, char **argv) {
    if (argc < 3) return fprintf(stderr, "usage: consumer OUT IMAGE...\n"), 2;
    quiltra_init();
    if (!quiltra_grid((const char *const *)argv + 2, argc - 2, argv[1], 2, 64)) {
        fprintf(stderr, "consumer: %s\n", quiltra_last_error());
        return 1;
    }
    printf("consumer: wrote %s with quiltra %d.%d.%d\n", argv[1], QUILTRA_VERSION_MAJOR,
           QUILTRA_VERSION_MINOR, QUILTRA_VERSION_PATCH);
    quiltra_cleanup();
    return 0;
}
