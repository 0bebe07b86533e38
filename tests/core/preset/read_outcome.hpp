#pragma once
// How the preset tables state what a reader should do with a text: accept it, or
// refuse it for a given kind of reason.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/preset/record_reader.hpp"
#include "core/preset/strict_reader.hpp"

namespace mirevo {

inline void PrintTo(ReadErrorKind kind, std::ostream* os) { *os << read_error_kind_name(kind); }

namespace test {

// nullopt: accepted.
using Outcome = std::optional<ReadErrorKind>;
inline constexpr Outcome accepted = std::nullopt;

inline std::string describe(const Outcome& outcome) {
  return outcome ? std::string(read_error_kind_name(*outcome)) : std::string("accepted");
}

// The outcome of reading a whole text with `read` (a reader yielding std::expected).
template <class Read>
Outcome outcome_of(std::string_view text, Read&& read) {
  auto result = read_whole(text, read);
  if (result) return accepted;
  return result.error().kind;
}

inline std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// `levels` arrays nested in one another around `inner`.
inline std::string nested_arrays(std::size_t levels, std::string_view inner = "") {
  return repeat("[", levels) + std::string(inner) + repeat("]", levels);
}

}  // namespace test
}  // namespace mirevo
