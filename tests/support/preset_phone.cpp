/*
 * Builds the JSON a phone would send about its presets, with each picture in it generated in code
 * and embedded as a base64 data URL. Drawing goes through a palette-indexed Picture, which png_of
 * encodes without a compression library; webp_of writes one-colour WebP images directly.
 * desk_layout gives the tiles that painted_frame can draw and phone_document can describe, so
 * passing the same list to both keeps picture and grid in step. phone_snapshot then wraps a
 * finished document with the library, palettes and editor catalogue. The ordered JSON type keeps
 * fields in the order they are written here.
 */
#include "tests/support/preset_phone.hpp"

#include <algorithm>
#include <array>

namespace mirevo::test {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

using Bytes = std::vector<std::uint8_t>;

// Three bytes become four characters of six bits each. The loop tests i + 2 < size rather than
// subtracting from the size, which would wrap for an empty input; that input gives an empty
// string.
std::string base64_impl(const Bytes& in) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    // One byte is left over. It fills two characters, the second padded with zero bits: 0x4D gives
    // indexes 19 and 16, so "TQ==".
    if (i + 1 == in.size()) {
        const std::uint32_t v = in[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// PNG stores its lengths, sizes and checksums top byte first, and so does the Adler-32 at the end
// of the zlib data.
void put32be(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
// RIFF sizes go low byte first: 26 is written as 1a 00 00 00.
void put32le(Bytes& out, std::uint32_t v) {
    for (int s = 0; s <= 24; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// The bitwise CRC-32 that PNG uses, over data from index `from` to the end, so a chunk can be
// summed in place in the output.
std::uint32_t crc32(const Bytes& data, std::size_t from) {
    std::uint32_t c = 0xffffffffU;
    for (std::size_t i = from; i < data.size(); ++i) {
        c ^= data[i];
        // 0U - (c & 1U) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is mixed in only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320U & (0U - (c & 1U)));
    }
    return c ^ 0xffffffffU;
}

// An indexed-colour PNG (one byte per pixel), its image data in stored deflate blocks.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Has to cover each index used in pixels, and stay within the 256 entries one byte can
    // address.
    std::vector<std::array<std::uint8_t, 3>> palette;
    std::vector<std::uint8_t> pixels;  // palette index per pixel, row by row
    bool clear_zero = false;           // palette entry 0 is transparent

    // Paints the half-open box from (x0, y0) up to but not including (x1, y1), cut off at the
    // right and bottom edges. pixels must already hold width * height entries, since nothing is
    // resized here.
    void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint8_t index) {
        for (std::uint32_t y = y0; y < y1 && y < height; ++y) {
            for (std::uint32_t x = x0; x < x1 && x < width; ++x) pixels[y * width + x] = index;
        }
    }
};

// Writes the signature and then the chunks in the order PNG requires: header, palette,
// transparency if wanted, image data, end. pixels must hold width * height entries, because whole
// rows are copied from it.
Bytes png_of(const Picture& picture) {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // A chunk is length, type, body, checksum. The length counts the body alone, while the
    // checksum covers type and body, which is why start is taken after the length has been
    // written.
    auto chunk = [&out](const char* type, const Bytes& body) {
        put32be(out, static_cast<std::uint32_t>(body.size()));
        const std::size_t start = out.size();
        out.insert(out.end(), type, type + 4);
        out.insert(out.end(), body.begin(), body.end());
        put32be(out, crc32(out, start));
    };
    Bytes header;
    put32be(header, picture.width);
    put32be(header, picture.height);
    // Eight bits per pixel, colour type 3 (palette), then the standard compression and filter
    // methods and no interlacing.
    header.insert(header.end(), {8, 3, 0, 0, 0});
    chunk("IHDR", header);
    Bytes palette;
    for (const auto& rgb : picture.palette) palette.insert(palette.end(), rgb.begin(), rgb.end());
    chunk("PLTE", palette);
    // One alpha value of 0 applies to palette entry 0; entries without a value stay opaque. The
    // chunk has to come after PLTE and before IDAT.
    if (picture.clear_zero) chunk("tRNS", Bytes{0});

    // Each row gets a filter byte in front, so a 16 by 16 icon makes 16 * 17 = 272 raw bytes.
    Bytes raw;
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        raw.push_back(0);  // no filter
        raw.insert(raw.end(), picture.pixels.begin() + y * picture.width,
                   picture.pixels.begin() + (y + 1) * picture.width);
    }
    Bytes zlib{0x78, 0x01};
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    // Adler-32 over the uncompressed bytes, as zlib wants: a is one plus their sum, b the sum of
    // the successive values of a, both modulo 65521.
    for (std::uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block holds at most 65535 bytes, so 70000 raw bytes make blocks of 65535 and 4465.
    // The test for at == 0 lets empty data through once, since the stream needs a final block even
    // then.
    for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        const bool last = at + n >= raw.size();
        zlib.push_back(last ? 1 : 0);
        // The length and then its complement, both low byte first: 272 is 0x0110, so the bytes are
        // 10 01 ef fe.
        zlib.push_back(static_cast<std::uint8_t>(n));
        zlib.push_back(static_cast<std::uint8_t>(n >> 8));
        zlib.push_back(static_cast<std::uint8_t>(~n));
        zlib.push_back(static_cast<std::uint8_t>(~n >> 8));
        zlib.insert(zlib.end(), raw.begin() + at, raw.begin() + at + n);
        if (last) break;
    }
    put32be(zlib, (b << 16) | a);
    chunk("IDAT", zlib);
    chunk("IEND", {});
    return out;
}

// A lossless WebP of one colour: every prefix code has a single symbol, so the pixels
// take no bits at all.
Bytes webp_of(std::uint32_t width, std::uint32_t height, std::uint32_t rgb) {
    // The payload opens with the signature byte of lossless WebP, and the bit fields follow it.
    Bytes bits{0x2f};
    std::uint64_t acc = 0;
    int used = 0;
    // Packs fields starting at the lowest bit and moves each full byte out. The value is not
    // masked, so one wider than count would spill into the next field.
    auto put = [&](std::uint32_t value, int count) {
        acc |= static_cast<std::uint64_t>(value) << used;
        used += count;
        while (used >= 8) {
            bits.push_back(static_cast<std::uint8_t>(acc));
            acc >>= 8;
            used -= 8;
        }
    };
    // Sizes are stored less one in 14 bits, so width and height must lie between 1 and 16384.
    put(width - 1, 14);
    put(height - 1, 14);
    put(0, 1);  // no alpha
    put(0, 3);  // version
    put(0, 1);  // no transform
    put(0, 1);  // no colour cache
    put(0, 1);  // no meta prefix codes
    // The five prefix codes come in the format's fixed order: green, red, blue, alpha, distance.
    // For 0xdc783c the first three are 0x78, 0xdc and 0x3c. Alpha is 255, and the distance code
    // goes unused because no pixel is a back reference.
    const std::uint32_t symbols[5] = {(rgb >> 8) & 255, (rgb >> 16) & 255, rgb & 255, 255, 0};
    for (std::uint32_t symbol : symbols) {
        put(1, 1);  // simple code
        put(0, 1);  // one symbol
        put(1, 1);  // of eight bits
        put(symbol, 8);
    }
    // The fields take 35 bits and the five codes 11 each, 90 in all, so two bits remain for a last
    // byte. With the signature the payload is 13 bytes.
    if (used > 0) bits.push_back(static_cast<std::uint8_t>(acc));
    Bytes out{'R', 'I', 'F', 'F'};
    // RIFF pads a chunk to an even length. The outer size counts the pad byte and the chunk's own
    // size does not: here 4 + 8 + 14 = 26 outside, 13 inside.
    const std::uint32_t padded = static_cast<std::uint32_t>(bits.size() + (bits.size() & 1));
    put32le(out, 4 + 8 + padded);
    out.insert(out.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
    put32le(out, static_cast<std::uint32_t>(bits.size()));
    out.insert(out.end(), bits.begin(), bits.end());
    if (bits.size() & 1) out.push_back(0);
    return out;
}

std::string png_url(const Picture& p) { return "data:image/png;base64," + base64_impl(png_of(p)); }
}  // namespace

// rgb is 0xRRGGBB. The encoded length does not depend on size or colour, since the pixels add no
// bits.
std::string webp_url(std::uint32_t w, std::uint32_t h, std::uint32_t rgb) {
    return "data:image/webp;base64," + base64_impl(webp_of(w, h, rgb));
}

// A small icon on a transparent ground: a square, a ring or a cross.
std::string icon_url(int shape) {
    // Entry 0 is transparent and entry 1 white. A shape other than 0, 1 or 2 leaves the icon fully
    // transparent.
    Picture p{16, 16, {{0, 0, 0}, {255, 255, 255}}, std::vector<std::uint8_t>(256, 0), true};
    if (shape == 0) p.fill(3, 3, 13, 13, 1);
    if (shape == 1) {
        // The hole must be painted after the square: a 12 by 12 block, then 6 by 6 of its middle
        // set back to the transparent entry.
        p.fill(2, 2, 14, 14, 1);
        p.fill(5, 5, 11, 11, 0);
    }
    if (shape == 2) {
        p.fill(7, 2, 9, 14, 1);
        p.fill(2, 7, 14, 9, 1);
    }
    return png_url(p);
}

// The phone's painted canvas: tiles inset by 12 % of a cell on the background.
std::string painted_frame(std::uint32_t columns, std::uint32_t rows, const std::vector<PresetTile>& tiles, bool dark) {
    constexpr std::uint32_t cell = 40;
    // Entry 0 is the background and entries 1 to 5 the tile colours, so a tile's colour must not
    // go above 5. The two backgrounds equal the canvas_background values in phone_document: 24,
    // 26, 30 is 0x181a1e.
    Picture p{columns * cell, rows * cell,
              {dark ? std::array<std::uint8_t, 3>{24, 26, 30} : std::array<std::uint8_t, 3>{236, 238, 242},
               {70, 110, 220}, {40, 160, 110}, {220, 120, 60}, {150, 90, 200}, {90, 96, 110}},
              {}};
    p.pixels.assign(static_cast<std::size_t>(p.width) * p.height, 0);
    // Integer division: 40 * 12 / 100 is 4. The trackpad, four cells by three at the origin, is
    // therefore painted from (4, 4) up to (156, 116).
    const std::uint32_t inset = cell * 12 / 100;
    for (const PresetTile& t : tiles) {
        p.fill(t.col * cell + inset, t.row * cell + inset, (t.col + t.cols) * cell - inset,
               (t.row + t.rows) * cell - inset, t.colour);
    }
    return png_url(p);
}

const std::vector<PresetTile>& desk_layout() {
    // Built once and shared by reference. The order matters, because phone_document picks its
    // widgets by position in this list.
    static const std::vector<PresetTile> tiles{
        {"w-trackpad", 0, 0, 4, 3, 5}, {"w-left", 0, 3, 2, 1, 1}, {"w-right", 2, 3, 2, 1, 1},
        {"w-copy", 0, 4, 1, 1, 2},     {"w-paste", 1, 4, 1, 1, 2}, {"w-switch", 2, 4, 2, 1, 3},
        {"w-scroll", 0, 5, 3, 1, 4},
    };
    return tiles;
}

// The phone's document: a 4 × 7 portrait grid with a trackpad and its two buttons, two keys,
// an action key and a scroll strip; the bottom-right cell is the phone's own toolbar.
ordered phone_document(const std::string& id, std::uint64_t revision, const std::string& frame, int artwork, bool dark,
                       const std::vector<PresetTile>& t) {
    // keyboard follows from the usages: a key with none, such as the Media one, is marked as not a
    // keyboard key.
    auto key = [](const char* label, const char* shortcut, std::vector<int> usages, const ordered& action) {
        return ordered{{"label", label},   {"shortcut", shortcut}, {"usages", usages}, {"consumer_usage", nullptr},
                       {"action", action}, {"keyboard", !usages.empty()},          {"icon", ""},
                       {"fill", ""},       {"show_label", true}};
    };
    // Gives every widget the same full set of fields with plain defaults; the code below then
    // changes only what differs. The tile supplies id and place, so they match the painted frame
    // when both use one list.
    auto widget = [](const PresetTile& t, const char* label, const char* type) {
        return ordered{{"id", t.id},       {"label", label},     {"col", t.col},        {"row", t.row},
                       {"cols", t.cols},   {"rows", t.rows},     {"type", type},        {"caption", nullptr},
                       {"icon", nullptr},  {"picture", nullptr}, {"glyphs", json::array()},
                       {"fill_rgb", 0x465edc}, {"ink_rgb", 0xffffff}, {"mouse_buttons", nullptr},
                       {"can_delete", true}, {"can_duplicate", true}, {"can_rotate", false}, {"key", nullptr},
                       {"min_cols", 1},    {"min_rows", 1},      {"tools", json::array()}};
    };
    ordered widgets = ordered::array();
    // Entries 0 to 6 of t are read without a check, so the list needs at least seven tiles in
    // desk_layout's order.
    ordered pad = widget(t[0], "Trackpad", "TRACKPAD");
    // Two plain strings in braces become a JSON array here; braces around name and value pairs
    // would become an object. The names are the ids of the two button tiles.
    pad["mouse_buttons"] = {"w-left", "w-right"};
    pad["can_duplicate"] = false;
    pad["min_cols"] = 2;
    pad["min_rows"] = 2;
    pad["tools"] = ordered::array({
        ordered{{"id", "scroll"}, {"label", "Scroll"}, {"icon", icon_url(1)}, {"enabled", true}, {"active", true},
                {"locked", false}},
        ordered{{"id", "gestures"}, {"label", "Gestures"}, {"icon", icon_url(2)}, {"enabled", false},
                {"active", false}, {"locked", true}},
    });
    widgets.push_back(pad);
    ordered left = widget(t[1], "Left click", "MOUSE_LEFT");
    left["can_delete"] = false;
    // Removes the field instead of setting it to false, so the document holds widgets with
    // can_duplicate true, false and absent.
    left.erase("can_duplicate");
    widgets.push_back(left);
    ordered right = widget(t[2], "Right click", "MOUSE_RIGHT");
    right["can_delete"] = false;
    right.erase("can_duplicate");
    widgets.push_back(right);
    ordered copy = widget(t[3], "Copy", "KEY");
    // 224 is the left Ctrl usage and 6 is C; the paste key below uses 25 for V. phone_snapshot
    // lists all three in its editor catalogue.
    copy["key"] = key("Copy", "Ctrl+C", {224, 6}, nullptr);
    copy["glyphs"] = ordered::array({ordered{{"icon", icon_url(0)}, {"text", "C"}}});
    widgets.push_back(copy);
    ordered paste = widget(t[4], "Paste", "KEY");
    paste["key"] = key("Paste", "Ctrl+V", {224, 25}, nullptr);
    paste["key"]["fill"] = "sunset";
    widgets.push_back(paste);
    ordered jump = widget(t[5], "Media", "KEY");
    // No usages, but an action that opens p-media, which is an id in the snapshot's library.
    jump["key"] = key("Media", "", {}, ordered{{"kind", "preset"}, {"target", "p-media"}});
    jump["key"]["icon"] = "none";
    widgets.push_back(jump);
    ordered scroll = widget(t[6], "Scroll", "SCROLL_H");
    scroll["can_rotate"] = true;
    widgets.push_back(scroll);

    auto mapping = [](const char* label, int usage, bool is_default) {
        return ordered{{"label", label},
                       {"icon", icon_url(2)},
                       {"usages", json::array()},
                       {"consumer_usage", usage},
                       {"is_default", is_default}};
    };
    // The name matches the p-desk entry in the snapshot's library. In volume, one mapping is
    // marked as default and the other is not, so both cases occur.
    ordered settings{{"name", "Desk"},
                     {"description", "Trackpad and shortcuts"},
                     {"icon", icon_url(0)},
                     {"picture", nullptr},
                     {"glyph", "desk"},
                     {"glyphs", {"desk", "media-play", "gamepad"}},
                     {"default_icon", icon_url(1)},
                     {"volume", {{"up", mapping("Volume Up", 233, true)}, {"down", mapping("Next", 181, false)}}}};
    // Colours are plain JSON numbers in 0xRRGGBB form, so 0xe8ff3d is sent as 15269693. The
    // opacities are fractions of one.
    ordered feedback{{"selection_stroke", 0xe8ff3d}, {"selection_fill", 0xe8ff3d}, {"selection_opacity", 0.12},
                     {"ink", 0xf5f6f7},          {"ghost_border_opacity", 0.5}, {"ghost_opacity", 0.07},
                     {"invalid", 0xff4d4f},      {"invalid_ghost_opacity", 0.1}, {"radius_dp", 10},
                     {"selection_border_dp", 2}, {"ghost_border_dp", 1.5},       {"resize_icon", icon_url(1)}};
    // The dark flag sets only the background number and canvas_dark; frame is passed through as
    // given, so the caller should paint it with the same flag. The blocked cell at column 3, row 6
    // is the last of the 4 by 7 grid, and no desk_layout tile covers it.
    return ordered{{"id", id},
                   {"revision", revision},
                   {"columns", 4},
                   {"rows", 7},
                   {"widgets", widgets},
                   {"canvas_preview", frame},
                   {"canvas_background", dark ? 0x181a1e : 0xeceef2},
                   {"canvas_dark", dark},
                   {"canvas_artwork_version", artwork},
                   {"preset_settings", settings},
                   {"can_undo", true},
                   {"can_redo", false},
                   {"can_reset", true},
                   {"blocked", ordered::array({ordered{{"col", 3}, {"row", 6}, {"cols", 1}, {"rows", 1}}})},
                   {"feedback", feedback},
                   {"dirty", false}};
}

namespace {

// cols and rows stay in the item as null when not given, as for the D-pad, rather than being left
// out. The action is null or a name such as "macro".
ordered palette_item(const char* type, const char* label, int shape, std::optional<int> cols, std::optional<int> rows,
                     const ordered& action) {
    ordered item{{"type", type}, {"label", label}, {"icon", icon_url(shape)}, {"cols", nullptr}, {"rows", nullptr},
                 {"action", action}};
    if (cols) item["cols"] = *cols;
    if (rows) item["rows"] = *rows;
    return item;
}

}  // namespace

// Puts the document in unchanged and surrounds it with fixed data that fits phone_document: the
// active p-desk, the p-media target, the usages of the copy and paste keys, and the sunset fill.
// That fill's 0xdc783c is 220, 120, 60, the colour painted_frame uses for entry 3.
ordered phone_snapshot(const ordered& document) {
    return ordered{
        {"library", ordered::array({
                        ordered{{"id", "p-desk"}, {"name", "Desk"}, {"icon", icon_url(0)}, {"picture", nullptr}},
                        ordered{{"id", "p-media"}, {"name", "Media"}, {"icon", icon_url(2)}, {"picture", nullptr}},
                        ordered{{"id", "p-game"}, {"name", "Game"}, {"icon", nullptr}, {"picture", nullptr}},
                    })},
        {"macros", ordered::array({ordered{{"id", "m-lock"}, {"name", "Lock screen"}}})},
        {"document", document},
        {"error", nullptr},
        {"can_save", true},
        {"browse_supported", true},
        {"result", nullptr},
        {"response", 0},
        {"active_id", "p-desk"},
        {"editing_id", nullptr},
        {"copied_id", nullptr},
        {"palette", ordered::array({
                        palette_item("KEY", "Key", 0, 1, 1, nullptr),
                        palette_item("TRACKPAD", "Trackpad", 1, 4, 3, nullptr),
                        palette_item("SCROLL_H", "Scroll", 2, 3, 1, nullptr),
                        palette_item("NAV_PAD", "D-pad", 2, std::nullopt, std::nullopt, nullptr),
                    })},
        {"action_palette", ordered::array({
                               palette_item("KEY", "Preset", 1, 1, 1, "preset"),
                               palette_item("KEY", "Info", 0, 1, 1, "description"),
                               palette_item("KEY", "Macro", 2, 1, 1, "macro"),
                           })},
        {"fills", {"sunset", "forest"}},
        {"action_icons", {{"undo", icon_url(1)}, {"save", icon_url(0)}, {"delete", icon_url(2)}}},
        {"editor_catalog",
         {{"keys", ordered::array({
                       ordered{{"usage", 4}, {"label", "A"}, {"image", nullptr}, {"group", "Letters"}},
                       ordered{{"usage", 5}, {"label", "B"}, {"image", nullptr}, {"group", "Letters"}},
                       ordered{{"usage", 6}, {"label", "C"}, {"image", nullptr}, {"group", "Letters"}},
                       ordered{{"usage", 25}, {"label", "V"}, {"image", nullptr}, {"group", "Letters"}},
                       ordered{{"usage", 224}, {"label", "Ctrl"}, {"image", nullptr}, {"group", "Modifiers"}},
                       ordered{{"usage", 225}, {"label", "Shift"}, {"image", nullptr}, {"group", "Modifiers"}},
                   })},
          {"consumer_keys", ordered::array({
                                ordered{{"usage", 205}, {"label", "Play/Pause"}, {"image", icon_url(2)}, {"group", "Media"}},
                                ordered{{"usage", 233}, {"label", "Volume Up"}, {"image", icon_url(0)}, {"group", "Media"}},
                            })},
          {"icons", ordered::array({ordered{{"id", "arrow-up"}, {"image", icon_url(0)}, {"group", "Arrows"}},
                                    ordered{{"id", "star"}, {"image", icon_url(1)}, {"group", ""}}})},
          {"preset_icons", ordered::array({ordered{{"id", "desk"}, {"image", icon_url(0)}, {"group", ""}},
                                           ordered{{"id", "media-play"}, {"image", icon_url(2)}, {"group", ""}}})},
          {"fills", ordered::array({ordered{{"id", "sunset"}, {"rgb", 0xdc783c}},
                                    ordered{{"id", "forest"}, {"rgb", 0x28a06e}}})},
          {"max_keys", 3},
          {"key_picture_upload", true}}},
    };
}


// Gives code outside this namespace the same encoder that the picture URLs use.
std::string base64_text(const std::vector<std::uint8_t>& in) { return base64_impl(in); }

}  // namespace mirevo::test
