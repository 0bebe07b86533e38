// Feeds bytes to the editor's Operation reader, as text and (when the text is JSON) as
// the already parsed argument the bridge hands over, then through the edit checks.
// Beyond not crashing: an operation that reads must read back identically from the
// request built for it, and an accepted edit that carries an action or a picture must fit
// its message limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/preset/edit_checks.hpp"
#include "core/preset/operation.hpp"
#include "core/preset/record_json.hpp"

namespace {

const mirevo::Snapshot& mirrored() {
  static const mirevo::Snapshot snapshot = [] {
    auto read = mirevo::read_snapshot(
        R"({"library":[{"id":"p1","name":"One","icon":null,"picture":null}],"can_save":true,)"
        R"("browse_supported":true,"action_palette":[)"
        R"({"type":"KEY","label":"M","icon":"i","cols":null,"rows":null,"action":"macro"},)"
        R"({"type":"KEY","label":"P","icon":"i","cols":null,"rows":null,"action":"preset"},)"
        R"({"type":"KEY","label":"D","icon":"i","cols":null,"rows":null,"action":"description"}],)"
        R"("document":{"id":"p1","revision":12,"columns":4,"rows":2,"widgets":[]}})");
    if (!read) std::abort();
    return *read;
  }();
  return snapshot;
}

void check(const mirevo::Operation& operation) {
  const std::string built = mirevo::write_json_text(mirevo::build_edit_request(operation).members);
  auto again = mirevo::read_operation_text(built);
  if (!again || !(*again == operation)) std::abort();

  mirevo::PresetWatch watch;
  watch.watching = true;
  watch.generation = 9;
  for (int mode = 0; mode < 2; ++mode) {
    (mode == 0 ? watch.preset_id : watch.preview_id) = "p1";
    (mode == 0 ? watch.preview_id : watch.preset_id).reset();
    const std::optional<mirevo::Snapshot> snapshot = mirrored();
    auto request = mirevo::prepare_edit(operation, watch, snapshot);
    if (!request) continue;
    const std::size_t size = mirevo::edit_message_text(*request).size();
    if (operation.picture && size > mirevo::picture_message_max_bytes) std::abort();
    if (operation.action && !operation.picture && size > mirevo::action_message_max_bytes) std::abort();
    auto sent = mirevo::read_operation_text(mirevo::write_json_text(request->members));
    if (!sent || !(*sent == operation)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto operation = mirevo::read_operation_text(text)) check(*operation);

  // The bridge's road: a parsed value (later duplicates win there), then the record rules.
  const nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!parsed.is_discarded()) {
    if (auto operation = mirevo::read_operation(parsed)) check(*operation);
  }
  return 0;
}
