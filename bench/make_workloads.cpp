// Makes the end-to-end workloads from real photographs: each photo is
// scaled to cover the wanted size with stb's resizer, cropped to its
// centre and written with the codec the library uses.
//
//   quiltra_make_workloads PHOTO_DIR OUT_DIR
//
// PHOTO_DIR holds JPEG photos (Debian's mate-backgrounds puts them under
// /usr/share/backgrounds/mate). OUT_DIR receives:
//   w1_base.jpg     3840 x 2160
//   w1_top.png      1920 x 1080 RGBA, a photo under a diagonal alpha ramp
//   w2_a.jpg, w2_b.jpg   3840 x 2160, two different photos
//   w3_0..7.jpg     1920 x 1080, eight different photos
//   w4_00..63.jpg   64 photos of about 1920 x 1080 (sizes vary a little)
//   w5_base.jpg     800 x 600, w5_top.png 400 x 300 RGBA under the same ramp
#include "stb_resize.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

struct Photo {
    int w = 0, h = 0;
    std::vector<unsigned char> px;  // RGBA
};

static bool load(const std::string &path, Photo *p) {
    int n = 0;
    unsigned char *px = stbi_load(path.c_str(), &p->w, &p->h, &n, 4);
    if (!px) return false;
    p->px.assign(px, px + (size_t)p->w * p->h * 4);
    stbi_image_free(px);
    return true;
}

// Scales src to cover w x h (keeping its aspect), shifted by (dx, dy)
// from the centre of the crop, clamped to the image.
static Photo cover(const Photo &src, int w, int h, int dx = 0, int dy = 0) {
    double s = std::max((double)w / src.w, (double)h / src.h);
    int sw = std::max(w, (int)(src.w * s + 0.999)), sh = std::max(h, (int)(src.h * s + 0.999));
    std::vector<unsigned char> big((size_t)sw * sh * 4);
    stbir_resize_uint8(src.px.data(), src.w, src.h, 0, big.data(), sw, sh, 0, 4);
    int x0 = std::clamp((sw - w) / 2 + dx, 0, sw - w), y0 = std::clamp((sh - h) / 2 + dy, 0, sh - h);
    Photo out;
    out.w = w, out.h = h;
    out.px.resize((size_t)w * h * 4);
    for (int y = 0; y < h; y++)
        memcpy(&out.px[(size_t)y * w * 4], &big[((size_t)(y0 + y) * sw + x0) * 4], (size_t)w * 4);
    return out;
}

static bool write_jpg(const std::string &path, const Photo &p) {
    return stbi_write_jpg(path.c_str(), p.w, p.h, 4, p.px.data(), 90) != 0;
}

// The photo as RGBA PNG under a diagonal alpha ramp, 0 at the top left to
// 255 at the bottom right.
static bool write_ramp_png(const std::string &path, Photo top) {
    for (int y = 0; y < top.h; y++)
        for (int x = 0; x < top.w; x++)
            top.px[((size_t)y * top.w + x) * 4 + 3] = (unsigned char)((x + y) * 255 / (top.w + top.h - 2));
    return stbi_write_png(path.c_str(), top.w, top.h, 4, top.px.data(), top.w * 4) != 0;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PHOTO_DIR OUT_DIR\n", argv[0]);
        return 2;
    }
    std::string in = argv[1], out = argv[2];
    std::vector<std::string> names;
    if (DIR *d = opendir(in.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".jpg") == 0) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<Photo> photos;
    for (const std::string &n : names) {
        Photo p;
        if (load(in + "/" + n, &p) && p.w >= 1280 && p.h >= 1000) photos.push_back(std::move(p));
    }
    if (photos.size() < 8) {
        fprintf(stderr, "need at least 8 JPEG photos of 1280 x 1000 or more in %s\n", in.c_str());
        return 1;
    }
    size_t n = photos.size();
    bool ok = true;

    ok &= write_jpg(out + "/w1_base.jpg", cover(photos[0], 3840, 2160));
    ok &= write_ramp_png(out + "/w1_top.png", cover(photos[1 % n], 1920, 1080));

    ok &= write_jpg(out + "/w2_a.jpg", cover(photos[2 % n], 3840, 2160));
    ok &= write_jpg(out + "/w2_b.jpg", cover(photos[3 % n], 3840, 2160));

    for (int i = 0; i < 8; i++) {
        char name[32];
        snprintf(name, sizeof name, "/w3_%d.jpg", i);
        ok &= write_jpg(out + name, cover(photos[i % n], 1920, 1080));
    }

    // About 1920 x 1080, landscape and a few portrait-ish crops, so the
    // grid meets several fitted sizes.
    static const int sizes[][2] = {{1920, 1080}, {1920, 1200}, {1680, 1050}, {1600, 1200},
                                   {1920, 1280}, {1080, 1350}, {2048, 1152}, {1440, 1080}};
    for (int i = 0; i < 64; i++) {
        char name[32];
        snprintf(name, sizeof name, "/w4_%02d.jpg", i);
        const int *s = sizes[i % 8];
        ok &= write_jpg(out + name, cover(photos[i % n], s[0], s[1], (i / 8) * 37 - 120, (i / 8) * 23 - 80));
    }
    // A small job, where fixed costs and the encoder weigh most; written
    // last, so that its files mark a complete folder.
    ok &= write_jpg(out + "/w5_base.jpg", cover(photos[4 % n], 800, 600));
    ok &= write_ramp_png(out + "/w5_top.png", cover(photos[5 % n], 400, 300));
    if (!ok) {
        fprintf(stderr, "cannot write the workloads into %s\n", out.c_str());
        return 1;
    }
    printf("workloads written to %s from %zu photos\n", out.c_str(), n);
    return 0;
}
