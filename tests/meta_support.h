// Fixtures for the metadata and colour tests: TIFF blocks built from a list
// of IFDs, ICC profiles made with Little CMS, small JPEG, PNG and WebP files
// (the codec's writers; cwebp for WebP), Debian's tools run on them, and
// the metadata blocks read from and written into files.
#pragma once

#include "support.h"

#include "metadata.h"

#include <lcms2.h>
#include <math.h>
#include <stdio.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

using Bytes = std::string;

inline Bytes as_bytes(const std::vector<uint8_t> &v) { return Bytes(v.begin(), v.end()); }

// ---- TIFF blocks.

inline void put16o(Bytes &s, unsigned v, bool big) {
    if (big) s += (char)(v >> 8), s += (char)v;
    else s += (char)v, s += (char)(v >> 8);
}
inline void put32o(Bytes &s, uint32_t v, bool big) {
    if (big) put16o(s, v >> 16, true), put16o(s, v & 0xFFFF, true);
    else put16o(s, v & 0xFFFF, false), put16o(s, v >> 16, false);
}
inline unsigned get16o(const Bytes &s, size_t at, bool big) {
    unsigned a = (unsigned char)s.at(at), b = (unsigned char)s.at(at + 1);
    return big ? a << 8 | b : b << 8 | a;
}
inline uint32_t get32o(const Bytes &s, size_t at, bool big) {
    return big ? (uint32_t)get16o(s, at, true) << 16 | get16o(s, at + 2, true)
               : (uint32_t)get16o(s, at + 2, false) << 16 | get16o(s, at, false);
}

struct TEntry {
    unsigned tag, type;
    uint32_t count;
    Bytes value;      // the value bytes (count values of the type), in the block's order
    int points = -1;  // index of the IFD whose offset is the value (a LONG)
};
struct TIfd {
    std::vector<TEntry> entries;
    int next = -1;  // index of the next IFD, -1 for none
};

inline unsigned tiff_type_size(unsigned type) {
    static const unsigned sizes[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type < 14 ? sizes[type] : 0;
}

// Values in the block's byte order.
inline Bytes shorts(std::vector<unsigned> v, bool big) {
    Bytes s;
    for (unsigned x : v) put16o(s, x, big);
    return s;
}
inline Bytes longs(std::vector<uint32_t> v, bool big) {
    Bytes s;
    for (uint32_t x : v) put32o(s, x, big);
    return s;
}
inline TEntry ascii(unsigned tag, const std::string &text) {
    return {tag, 2, (uint32_t)text.size() + 1, text + Bytes(1, '\0')};
}
inline TEntry short1(unsigned tag, unsigned v, bool big) { return {tag, 3, 1, shorts({v}, big)}; }
inline TEntry long1(unsigned tag, uint32_t v, bool big) { return {tag, 4, 1, longs({v}, big)}; }
inline TEntry rationals(unsigned tag, std::vector<uint32_t> num_den, bool big) {
    return {tag, 5, (uint32_t)num_den.size() / 2, longs(num_den, big)};
}
inline TEntry pointer(unsigned tag, int ifd) { return {tag, 4, 1, Bytes(4, '\0'), ifd}; }

// The IFDs laid out one after another from offset 8, each followed by its
// values; extra bytes (a thumbnail) go at the end, and an entry whose value
// is the string "@extra" points at them.
inline Bytes build_tiff(bool big, const std::vector<TIfd> &ifds, const Bytes &extra = "") {
    std::vector<uint32_t> at(ifds.size());
    uint32_t pos = 8;
    for (size_t i = 0; i < ifds.size(); i++) {
        at[i] = pos;
        pos += 2 + 12 * (uint32_t)ifds[i].entries.size() + 4;
        for (const TEntry &e : ifds[i].entries)
            if (e.value.size() > 4) pos += (uint32_t)(e.value.size() + (e.value.size() & 1));
    }
    uint32_t extra_at = pos;
    Bytes s = big ? "MM" : "II";
    put16o(s, 42, big), put32o(s, 8, big);
    for (size_t i = 0; i < ifds.size(); i++) {
        const TIfd &d = ifds[i];
        Bytes values;
        uint32_t vpos = at[i] + 2 + 12 * (uint32_t)d.entries.size() + 4;
        put16o(s, (unsigned)d.entries.size(), big);
        for (const TEntry &e : d.entries) {
            put16o(s, e.tag, big), put16o(s, e.type, big), put32o(s, e.count, big);
            if (e.points >= 0) {
                put32o(s, at[(size_t)e.points], big);
            } else if (e.value == "@extra") {
                put32o(s, extra_at, big);
            } else if (e.value.size() <= 4) {
                s += e.value + Bytes(4 - e.value.size(), '\0');
            } else {
                put32o(s, vpos + (uint32_t)values.size(), big);
                values += e.value;
                if (e.value.size() & 1) values += '\0';
            }
        }
        put32o(s, d.next >= 0 ? at[(size_t)d.next] : 0, big);
        s += values;
    }
    return s + extra;
}

// A TIFF block read back: entries by (IFD name, tag), following the Exif,
// GPS and Interoperability pointers; ok false (with why) when any offset
// leaves the block, is odd, or an IFD is reached twice.
struct ReadTiff {
    bool ok = true, big = false;
    std::string why;
    uint32_t ifd0_next = 0;
    std::map<std::pair<std::string, unsigned>, TEntry> entries;
    std::vector<std::string> order;  // "ifd:tag" in file order, to check sorting
    bool has(const std::string &ifd, unsigned tag) const { return entries.count({ifd, tag}) != 0; }
    const TEntry &get(const std::string &ifd, unsigned tag) const { return entries.at({ifd, tag}); }
};

inline ReadTiff read_tiff(const Bytes &s) {
    ReadTiff r;
    auto fail = [&](const std::string &why) {
        if (r.ok) r.ok = false, r.why = why;
        return r;
    };
    if (s.size() < 8 || (s.substr(0, 2) != "II" && s.substr(0, 2) != "MM")) return fail("header");
    r.big = s[0] == 'M';
    if (get16o(s, 2, r.big) != 42) return fail("magic");
    std::vector<std::pair<std::string, uint32_t>> todo = {{"ifd0", get32o(s, 4, r.big)}};
    std::vector<uint32_t> seen;
    while (!todo.empty()) {
        auto [name, off] = todo.front();
        todo.erase(todo.begin());
        if (std::find(seen.begin(), seen.end(), off) != seen.end()) return fail("IFD reached twice");
        seen.push_back(off);
        if (off < 8 || off % 2 || off + 2 > s.size()) return fail(name + " offset");
        unsigned n = get16o(s, off, r.big);
        if (off + 2 + 12 * n + 4 > s.size()) return fail(name + " entries");
        unsigned last_tag = 0;
        for (unsigned i = 0; i < n; i++) {
            size_t p = off + 2 + 12 * i;
            TEntry e{get16o(s, p, r.big), get16o(s, p + 2, r.big), get32o(s, p + 4, r.big), ""};
            if (i && e.tag <= last_tag) return fail(name + " tags not ascending");
            last_tag = e.tag;
            uint64_t size = (uint64_t)e.count * tiff_type_size(e.type);
            if (!tiff_type_size(e.type)) return fail(name + " type");
            uint64_t at = size <= 4 ? p + 8 : get32o(s, p + 8, r.big);
            if (size > 4 && at % 2) return fail(name + " odd value offset");
            if (at + size > s.size()) return fail(name + " value outside");
            e.value = s.substr((size_t)at, (size_t)size);
            r.entries[{name, e.tag}] = e;
            r.order.push_back(name + ":" + std::to_string(e.tag));
            uint32_t v = get32o(s, p + 8, r.big);
            if (name == "ifd0" && e.tag == 0x8769) todo.push_back({"exif", v});
            if (name == "ifd0" && e.tag == 0x8825) todo.push_back({"gps", v});
            if (name == "exif" && e.tag == 0xA005) todo.push_back({"interop", v});
        }
        if (name == "ifd0") r.ifd0_next = get32o(s, off + 2 + 12 * n, r.big);
    }
    return r;
}

// A camera's block: IFD0 with make, model, orientation, resolution, date,
// copyright and the Exif and GPS pointers, then IFD1 with a thumbnail;
// the Exif IFD with exposure, dates, colour space, pixel size, a maker note and an
// Interoperability IFD; the GPS IFD with a position.
inline Bytes camera_tiff(bool big, unsigned orientation = 6, unsigned pixel_type = 3) {
    Bytes maker = "MakerNote: forty bytes of vendor data.!!";
    auto pixel = [&](unsigned tag, uint32_t v) { return pixel_type == 3 ? short1(tag, v, big) : long1(tag, v, big); };
    std::vector<TIfd> ifds(5);
    ifds[0].entries = {ascii(0x010F, "Canon"),
                       ascii(0x0110, "Canon EOS 5D"),
                       short1(0x0112, orientation, big),
                       rationals(0x011A, {72, 1}, big),
                       rationals(0x011B, {72, 1}, big),
                       short1(0x0128, 2, big),
                       ascii(0x0132, "2024:05:01 10:20:30"),
                       ascii(0x8298, "(c) Ada Photographer"),
                       pointer(0x8769, 1),
                       pointer(0x8825, 3)};
    ifds[0].next = 4;
    ifds[1].entries = {rationals(0x829A, {1, 250}, big),
                       ascii(0x9003, "2024:05:01 10:20:30"),
                       {0x927C, 7, (uint32_t)maker.size(), maker},
                       short1(0xA001, 0xFFFF, big),  // ColorSpace: uncalibrated (an Adobe RGB camera)
                       pixel(0xA002, 4000),
                       pixel(0xA003, 3000),
                       pointer(0xA005, 2)};
    ifds[2].entries = {ascii(0x0001, "R98"), {0x0002, 7, 4, "0100"}};
    ifds[3].entries = {{0x0000, 1, 4, Bytes("\2\3\0\0", 4)},
                       ascii(0x0001, "N"),
                       rationals(0x0002, {48, 1, 51, 1, 2424, 100}, big),
                       ascii(0x0003, "E"),
                       rationals(0x0004, {2, 1, 21, 1, 1234, 100}, big)};
    Bytes thumb = "\xFF\xD8 a thumbnail of the old picture \xFF\xD9";
    ifds[4].entries = {short1(0x0103, 6, big), {0x0201, 4, 1, "@extra"}, long1(0x0202, (uint32_t)thumb.size(), big)};
    return build_tiff(big, ifds, thumb);
}

// ---- ICC profiles made with Little CMS.

inline Bytes save_profile(cmsHPROFILE p) {
    cmsUInt32Number n = 0;
    Bytes s;
    if (p && cmsSaveProfileToMem(p, NULL, &n) && n) {
        s.resize(n);
        cmsSaveProfileToMem(p, &s[0], &n);
    }
    if (p) cmsCloseProfile(p);
    return s;
}

// An RGB display profile of the given primaries, white D65 and one gamma;
// entries > 0 makes the curves tables of that many entries (a larger file).
inline Bytes rgb_profile(double rx, double ry, double gx, double gy, double bx, double by, double gamma,
                         int entries = 0) {
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{rx, ry, 1.0}, {gx, gy, 1.0}, {bx, by, 1.0}};
    // Tabulated curves differ a little per channel, so that none is shared
    // and the file grows with entries.
    cmsToneCurve *curves[3];
    for (int c = 0; c < 3; c++) {
        if (entries > 0) {
            std::vector<cmsUInt16Number> t((size_t)entries);
            for (int i = 0; i < entries; i++)
                t[(size_t)i] = (cmsUInt16Number)(65535.0 * pow(i / (entries - 1.0), gamma * (1 + 0.001 * c)) + 0.5);
            curves[c] = cmsBuildTabulatedToneCurve16(NULL, (cmsUInt32Number)entries, t.data());
        } else {
            curves[c] = cmsBuildGamma(NULL, gamma);
        }
    }
    Bytes s = save_profile(cmsCreateRGBProfile(&white, &primaries, curves));
    for (cmsToneCurve *c : curves) cmsFreeToneCurve(c);
    return s;
}
// Adobe RGB (1998): its primaries and gamma 563/256.
inline Bytes adobe_profile(int entries = 0) {
    return rgb_profile(0.64, 0.33, 0.21, 0.71, 0.15, 0.06, 563.0 / 256.0, entries);
}
inline Bytes srgb_profile() { return save_profile(cmsCreate_sRGBProfile()); }
inline Bytes gray_profile() {
    cmsToneCurve *g = cmsBuildGamma(NULL, 2.2);
    Bytes s = save_profile(cmsCreateGrayProfile(cmsD50_xyY(), g));
    cmsFreeToneCurve(g);
    return s;
}
// A CMYK output profile: a CLUT from CMYK to Lab.
inline Bytes cmyk_profile() {
    cmsHPROFILE p = cmsCreateProfilePlaceholder(NULL);
    cmsSetProfileVersion(p, 4.3);
    cmsSetDeviceClass(p, cmsSigOutputClass);
    cmsSetColorSpace(p, cmsSigCmykData);
    cmsSetPCS(p, cmsSigLabData);
    cmsPipeline *lut = cmsPipelineAlloc(NULL, 4, 3);
    cmsPipelineInsertStage(lut, cmsAT_BEGIN, cmsStageAllocCLut16bit(NULL, 2, 4, 3, NULL));
    cmsWriteTag(p, cmsSigAToB0Tag, lut);
    cmsPipelineFree(lut);
    return save_profile(p);
}

// A system profile from Debian's icc-profiles-free or colord-data, or "".
inline Bytes system_profile(const char *name) {
    for (const char *dir : {"/usr/share/color/icc/", "/usr/share/color/icc/colord/"}) {
        std::vector<uint8_t> b = read_bytes(std::string(dir) + name);
        if (!b.empty()) return as_bytes(b);
    }
    return "";
}

// ---- Small encoded files.

inline void collect_bytes(void *context, void *data, int size) { ((Bytes *)context)->append((const char *)data, (size_t)size); }

inline Bytes jpeg_of(const Image &im, int quality = 90) {
    Bytes b;
    EXPECT_TRUE(stbi_write_jpg_to_func(collect_bytes, &b, im.width, im.height, 4, im.pixels.data(), quality));
    return b;
}
inline Bytes png_of(const Image &im) {
    Bytes b;
    EXPECT_TRUE(stbi_write_png_to_func(collect_bytes, &b, im.width, im.height, 4, im.pixels.data(), im.width * 4));
    return b;
}

// ---- Tools.

// Whether a program is on the PATH.
inline bool have_tool(const char *name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}
// Runs a shell command; its standard output, and *status its exit status.
inline std::string run_output(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *f = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!f) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int rc = pclose(f);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}
inline Bytes read_all(const std::string &path) { return as_bytes(read_bytes(path)); }

// What Pillow reads of a file's metadata (tests/check_metadata.py), key by
// key; empty when Python or Pillow is missing.
inline std::map<std::string, std::string> pillow_metadata(const std::string &file) {
    std::map<std::string, std::string> m;
#ifdef QUILTRA_PYTHON
    int status = 0;
    std::string out = run_output(std::string(QUILTRA_PYTHON) + " '" QUILTRA_CHECK_METADATA "' '" + file + "'", &status);
    if (status != 0) return m;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at), eq = out.find('=', at);
        if (end == std::string::npos) end = out.size();
        if (eq < end) m[out.substr(at, eq - at)] = out.substr(eq + 1, end - eq - 1);
        at = end + 1;
    }
#else
    (void)file;
#endif
    return m;
}
inline bool have_pillow() {
#ifdef QUILTRA_PYTHON
    int status = 0;
    run_output(std::string(QUILTRA_PYTHON) + " -c 'import PIL'", &status);
    return status == 0;
#else
    return false;
#endif
}
inline std::string hex_of(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) s += digits[c >> 4], s += digits[c & 15];
    return s;
}

// ---- Blocks in files (src/metadata.h): read and written.

struct Blocks {
    Bytes exif, xmp, icc;
    bool operator==(const Blocks &o) const { return exif == o.exif && xmp == o.xmp && icc == o.icc; }
};
inline std::ostream &operator<<(std::ostream &os, const Blocks &b) {
    return os << "{exif " << b.exif.size() << " B, xmp " << b.xmp.size() << " B, icc " << b.icc.size() << " B}";
}

inline Blocks read_blocks(const Bytes &file) {
    meta_blocks m;
    EXPECT_EQ(meta_read((const unsigned char *)file.data(), file.size(), &m), 1);
    Blocks b{Bytes((const char *)m.exif, m.exif_size), Bytes((const char *)m.xmp, m.xmp_size),
             Bytes((const char *)m.icc, m.icc_size)};
    meta_free(&m);
    return b;
}

// meta_embed's result, or "" with *result set to what it returned.
inline Bytes embed(const Bytes &file, const Blocks &b, int *result = nullptr) {
    meta_blocks m = {(unsigned char *)b.exif.data(), b.exif.size(), (unsigned char *)b.xmp.data(), b.xmp.size(),
                     (unsigned char *)b.icc.data(), b.icc.size()};
    unsigned char *out = nullptr;
    size_t n = 0;
    int r = meta_embed((const unsigned char *)file.data(), file.size(), &m, &out, &n);
    if (result) {
        *result = r;
    } else {
        EXPECT_EQ(r, META_EMBED_OK);
    }
    if (r != META_EMBED_OK) {
        EXPECT_EQ(out, nullptr);
    }
    Bytes s = out ? Bytes((const char *)out, n) : "";
    free(out);
    return s;
}
