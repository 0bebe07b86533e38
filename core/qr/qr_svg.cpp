#include "core/qr/qr_svg.hpp"

#include <qrcodegen/qrcodegen.hpp>

#include <stdexcept>

namespace mirevo {
namespace {

constexpr int units_per_module = 8;

std::string draw(const qrcodegen::QrCode& code) {
    const int side = code.getSize() * units_per_module;
    const std::string side_text = std::to_string(side);

    std::string svg;
    svg.reserve(static_cast<std::size_t>(code.getSize() * code.getSize()) * 10 + 300);
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + side_text + "\" height=\"" +
           side_text + "\" viewBox=\"0 0 " + side_text + " " + side_text + "\" shape-rendering=\"crispEdges\">";
    svg += "<rect x=\"0\" y=\"0\" width=\"" + side_text + "\" height=\"" + side_text + "\" fill=\"#ffffff\"/>";
    svg += "<path fill=\"#121212\" d=\"";
    // One closed 8 × 8 square per dark module, row by row from the top, left to right.
    for (int y = 0; y < code.getSize(); ++y) {
        for (int x = 0; x < code.getSize(); ++x) {
            if (!code.getModule(x, y)) continue;
            svg += 'M';
            svg += std::to_string(x * units_per_module);
            svg += ',';
            svg += std::to_string(y * units_per_module);
            svg += "h8v8h-8z";
        }
    }
    svg += "\"/></svg>\n";
    return svg;
}

}  // namespace

std::optional<std::string> pairing_qr_svg(std::string_view text) {
    // qrcodegen reads a NUL-terminated string; a NUL inside the text would cut it short.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string terminated(text);
    try {
        const auto segments = qrcodegen::QrSegment::makeSegments(terminated.c_str());
        const auto code = qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::LOW,
                                                            1, 40, -1, /*boostEcl=*/false);
        return draw(code);
    } catch (const std::length_error&) {
        // data_too_long (no version holds the segments) and makeSegments' own refusal of
        // a text longer than a segment can count both derive from length_error.
        return std::nullopt;
    }
}

}  // namespace mirevo
