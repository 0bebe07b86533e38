#pragma once
// The pairing QR code drawn as SVG: no quiet zone (the page around it gives one), 8 × 8
// units per module, a white ground and one dark path.
#include <optional>
#include <string>
#include <string_view>

namespace mirevo {

// The text as a standard QR code at error-correction level L (never raised), in the
// smallest version that holds it, with the encoder's segment modes and automatic mask.
// None when no version holds the text. Any thread.
[[nodiscard]] std::optional<std::string> pairing_qr_svg(std::string_view text);

}  // namespace mirevo
