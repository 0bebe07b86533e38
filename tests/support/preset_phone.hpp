#pragma once
// A phone's preset documents as the phone sends them in its mirror frames: a 4 x 7 desk
// layout with real pictures (indexed PNGs in stored deflate blocks, a lossless WebP of one
// colour), its library, palettes and editor catalogue. The page fixtures and the
// end-to-end phone both build their snapshots from these.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirevo::test {

// One widget's place on the grid and the palette colour the frame paints it with.
struct PresetTile {
    std::string id;
    std::uint32_t col = 0, row = 0, cols = 1, rows = 1;
    std::uint8_t colour = 1;
};

// The seven widgets of the desk layout, in the document's order: a trackpad and its two
// buttons, two keys, an action key and a scroll strip.
[[nodiscard]] const std::vector<PresetTile>& desk_layout();

[[nodiscard]] std::string base64_text(const std::vector<std::uint8_t>& in);
// A small icon on a transparent ground: a square (0), a ring (1) or a cross (2).
[[nodiscard]] std::string icon_url(int shape);
// The phone's painted canvas (40 px cells): tiles inset by 12 % of a cell on the background.
[[nodiscard]] std::string painted_frame(std::uint32_t columns, std::uint32_t rows,
                                        const std::vector<PresetTile>& tiles, bool dark);
// A lossless WebP of one colour.
[[nodiscard]] std::string webp_url(std::uint32_t width, std::uint32_t height, std::uint32_t rgb);

// The phone's document of the desk layout; `tiles` are desk_layout() or those widgets moved.
[[nodiscard]] nlohmann::ordered_json phone_document(const std::string& id, std::uint64_t revision,
                                                    const std::string& frame, int artwork, bool dark,
                                                    const std::vector<PresetTile>& tiles = desk_layout());
// The phone's whole snapshot around `document` (which may be null): library "p-desk",
// "p-media" and "p-game", the palettes, fills, icons and the editor catalogue.
[[nodiscard]] nlohmann::ordered_json phone_snapshot(const nlohmann::ordered_json& document);

}  // namespace mirevo::test
