/* make_samples: draws the small sample images that the quick start composes.
   The files are committed, so nobody needs to run this; to make them again:

       cc -std=c17 -O2 samples/make_samples.c -o /tmp/make_samples
       /tmp/make_samples samples

   The pictures are drawn with integer arithmetic, so they come out the same
   on every machine. The writer is Debian's stb_image_write (libstb-dev). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBIW_ASSERT(x) ((void)0)
#include <stb/stb_image_write.h>

struct canvas {
    int w, h;
    unsigned char *px; /* RGBA */
};

static struct canvas make(int w, int h) {
    struct canvas c = {w, h, calloc((size_t)w * h, 4)};
    if (!c.px) exit(1);
    return c;
}

static unsigned char *at(struct canvas *c, int x, int y) { return c->px + ((size_t)y * c->w + x) * 4; }

static int mix(int a, int b, int t, int n) { return a + (b - a) * t / n; }

static void put(unsigned char *p, int r, int g, int b, int a) {
    p[0] = (unsigned char)r, p[1] = (unsigned char)g, p[2] = (unsigned char)b, p[3] = (unsigned char)a;
}

/* A hill line: a few overlapping parabolas, no floating point. */
static int hill(int x, int w, int h, int seed) {
    int best = h;
    for (int k = 0; k < 3; k++) {
        int cx = (w * (1 + 2 * k) / 6 + seed * 37) % w, top = h * (55 + 9 * ((k + seed) % 3)) / 100;
        int d = x - cx, y = top + d * d / (w / 3 + 10 * k);
        if (y < best) best = y;
    }
    return best;
}

/* A landscape: sky gradient, a round light, two rows of hills. */
static struct canvas landscape(int night) {
    struct canvas c = make(256, 160);
    const int sky_top[3] = {night ? 8 : 70, night ? 12 : 140, night ? 40 : 230};
    const int sky_low[3] = {night ? 60 : 255, night ? 40 : 200, night ? 110 : 150};
    const int near[3] = {night ? 10 : 40, night ? 30 : 120, night ? 25 : 50};
    const int far[3] = {night ? 30 : 90, night ? 45 : 160, night ? 70 : 110};
    const int lx = night ? 60 : 190, ly = night ? 36 : 50, lr = night ? 14 : 22;
    for (int y = 0; y < c.h; y++)
        for (int x = 0; x < c.w; x++) {
            int r = mix(sky_top[0], sky_low[0], y, c.h), g = mix(sky_top[1], sky_low[1], y, c.h),
                b = mix(sky_top[2], sky_low[2], y, c.h);
            int dx = x - lx, dy = y - ly, d2 = dx * dx + dy * dy;
            if (d2 <= lr * lr) r = night ? 235 : 255, g = night ? 235 : 240, b = night ? 210 : 170;
            else if (d2 <= (lr + 6) * (lr + 6)) r = (r + 255) / 2, g = (g + 230) / 2, b = (b + 200) / 2;
            if (y >= hill(x, c.w, c.h, 1)) r = far[0], g = far[1], b = far[2];
            if (y >= hill(x, c.w, c.h, 2) + 22) r = near[0], g = near[1] + (x + y) % 7, b = near[2];
            put(at(&c, x, y), r, g, b, 255);
        }
    if (night) {
        unsigned seed = 12345;
        for (int i = 0; i < 40; i++) {
            seed = seed * 1103515245u + 12345u;
            int x = (int)(seed >> 16) % c.w;
            seed = seed * 1103515245u + 12345u;
            int y = (int)(seed >> 16) % 70;
            put(at(&c, x, y), 255, 255, 230, 255);
        }
    }
    return c;
}

/* A round badge with a diamond and a soft edge on a transparent background. */
static struct canvas badge(void) {
    struct canvas c = make(96, 96);
    const int cx = 48, cy = 48, r = 44;
    for (int y = 0; y < c.h; y++)
        for (int x = 0; x < c.w; x++) {
            int dx = 2 * x + 1 - 2 * cx, dy = 2 * y + 1 - 2 * cy, d2 = (dx * dx + dy * dy) / 4;
            int edge = r * r - d2; /* > 0 inside */
            int a = edge >= 2 * r ? 255 : edge <= -2 * r ? 0 : (edge + 2 * r) * 255 / (4 * r);
            int ring = d2 > (r - 8) * (r - 8);
            int star = abs(dx) + abs(dy) < 52;
            if (a == 0) put(at(&c, x, y), 0, 0, 0, 0);
            else if (ring) put(at(&c, x, y), 250, 250, 250, a);
            else if (star) put(at(&c, x, y), 255, 255, 255, a * 3 / 4);
            else put(at(&c, x, y), 220, 40, 60, a);
        }
    return c;
}

/* Coloured tiles, the kind of thing a BMP usually holds. */
static struct canvas tiles(void) {
    struct canvas c = make(64, 64);
    static const unsigned char colours[4][3] = {{240, 200, 40}, {40, 110, 200}, {230, 90, 30}, {60, 170, 90}};
    for (int y = 0; y < c.h; y++)
        for (int x = 0; x < c.w; x++) {
            const unsigned char *k = colours[((x / 16) + 2 * (y / 16)) % 4];
            int grout = x % 16 == 0 || y % 16 == 0;
            put(at(&c, x, y), grout ? 235 : k[0], grout ? 235 : k[1], grout ? 225 : k[2], 255);
        }
    return c;
}

/* A tall half-transparent banner with stripes. */
static struct canvas banner(void) {
    struct canvas c = make(72, 180);
    for (int y = 0; y < c.h; y++)
        for (int x = 0; x < c.w; x++) {
            int band = ((x + y) / 12) % 2;
            put(at(&c, x, y), band ? 30 : 250, band ? 30 : 180, band ? 30 : 30, mix(255, 90, y, c.h));
        }
    return c;
}

static int write(const char *dir, const char *name, struct canvas c, char kind) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    int ok;
    if (kind == 'j') ok = stbi_write_jpg(path, c.w, c.h, 4, c.px, 85);
    else if (kind == 'p') ok = stbi_write_png(path, c.w, c.h, 4, c.px, c.w * 4);
    else { /* a classic 24-bit BMP: pack RGBA down to RGB in place */
        for (size_t i = 0; i < (size_t)c.w * c.h; i++) memmove(c.px + i * 3, c.px + i * 4, 3);
        ok = stbi_write_bmp(path, c.w, c.h, 3, c.px);
    }
    free(c.px);
    if (!ok) fprintf(stderr, "make_samples: cannot write %s\n", path);
    else printf("%s\n", path);
    return ok;
}

int main(int argc, char **argv) {
    const char *dir = argc > 1 ? argv[1] : ".";
    stbi_write_png_compression_level = 9;
    int ok = write(dir, "day.jpg", landscape(0), 'j');
    ok &= write(dir, "night.jpg", landscape(1), 'j');
    ok &= write(dir, "badge.png", badge(), 'p');
    ok &= write(dir, "banner.png", banner(), 'p');
    ok &= write(dir, "tiles.bmp", tiles(), 'b');
    return ok ? 0 : 1;
}
