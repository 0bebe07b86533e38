// Feeds phone bytes to the preset snapshot, interaction and widget readers. Beyond not
// crashing, a text that reads must write back out as a text that reads as the same
// record and writes out identically.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/preset/record_json.hpp"
#include "core/preset/record_reader.hpp"
#include "core/preset/snapshot.hpp"
#include "core/preset/widget.hpp"

namespace {

template <class Read, class Write>
void check_round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first) return;
  const std::string written = mirevo::write_json_text(write(*first));
  auto second = read(written);
  if (!second || !(*second == *first)) std::abort();
  if (mirevo::write_json_text(write(*second)) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip(text, [](std::string_view t) { return mirevo::read_snapshot(t); }, mirevo::snapshot_json);
  check_round_trip(text, [](std::string_view t) { return mirevo::read_interaction(t); }, mirevo::interaction_json);
  check_round_trip(
      text, [](std::string_view t) { return mirevo::read_whole(t, mirevo::read_widget); }, mirevo::widget_json);
  return 0;
}
