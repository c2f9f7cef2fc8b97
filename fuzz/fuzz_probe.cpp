// Fuzz target: quiltra_probe on the whole input, from memory and from its
// file. Both must agree, and where the probe and a decode both succeed,
// they must give the same size.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in;
    fuzz_begin(&in, data, size, 0);
    quiltra_image mem = {NULL, in.piece[0], in.piece_len[0], 0, 0, 0};
    quiltra_image file = {in.path[0], NULL, 0, 0, 0, 0};
    int w = -1, h = -1, format = -1;
    int ok = quiltra_probe(&mem, &w, &h, &format);
    FUZZ_CHECK(ok == 0 || ok == 1, "result %d", ok);
    char mem_msg[512];
    snprintf(mem_msg, sizeof mem_msg, "%s", quiltra_last_error());
    int mem_code = quiltra_last_error_code();
    check_message("probe", ok);

    if (ok) {
        FUZZ_CHECK((format >= QUILTRA_JPEG && format <= QUILTRA_BMP) ||
                       (format >= QUILTRA_FORMAT_WEBP && format <= QUILTRA_FORMAT_AVIF),
                   "format %d", format);
        FUZZ_CHECK(w >= 0 && h >= 0, "size %d x %d", w, h);
        quiltra_output out = {NULL, QUILTRA_RGBA, NULL, 0, 0, 0};
        if (w > 0 && h > 0 && (int64_t)w * h <= (1 << 22) && quiltra_concat_ex(&mem, 1, &out, 0, NULL)) {
            FUZZ_CHECK(out.width == w && out.height == h, "probe %d x %d, decoded %d x %d", w, h, out.width, out.height);
            quiltra_free(out.data);
        }
    } else {
        FUZZ_CHECK(w == -1 && h == -1 && format == -1, "failure set out values");
    }

    // The file last, so that its outcome is the one checked at the end.
    int fw = -1, fh = -1, ff = -1;
    int file_ok = quiltra_probe(&file, &fw, &fh, &ff);
    FUZZ_CHECK(file_ok == ok && quiltra_last_error_code() == mem_code, "file and memory disagree: %d \"%s\", %d \"%s\"",
               ok, mem_msg, file_ok, quiltra_last_error());
    if (ok) FUZZ_CHECK(fw == w && fh == h && ff == format, "file and memory sizes differ");
    fuzz_output fout;
    scratch_path(fout.path, "unused");
    fout.is_file = fout.is_input = 0;
    fuzz_end(&in, "probe", ok, &fout, -1, -1);
    return 0;
}
