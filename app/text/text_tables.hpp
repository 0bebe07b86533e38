#pragma once
// The eight text tables, compiled into the program. The bytes are those of
// ui/i18n/<code>.json as they were at build time, so the native catalogue and the front
// end's "/i18n/<code>.json" assets can serve one and the same copy.
#include <string_view>

namespace mirevo {

// The stored bytes of the table of `code`, or an empty view when the program carries no
// table of that code. The bytes live for the whole run.
[[nodiscard]] std::string_view embedded_text_table(std::string_view code) noexcept;

}  // namespace mirevo
