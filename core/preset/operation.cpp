/*
 * Turns the editor's operations from JSON into Operation records and back into the JSON that goes
 * to the phone. Reading goes through the field tables, and parsed values are first written out as
 * text so that both ways in obey the same rules. On the way out, build_edit_request produces the
 * members, prepare_edit adds the generation, and edit_message_text wraps and serializes the
 * result.
 */
#include "core/preset/operation.hpp"

#include <array>
#include <utility>

#include "core/preset/record_json.hpp"
#include "core/preset/record_reader.hpp"

namespace mirevo {
namespace {

using P = Presence;

constexpr std::array details_fields{
    field<&PresetDetailsChange::name, P::required>("name"),
    field<&PresetDetailsChange::description, P::required>("description"),
    field<&PresetDetailsChange::glyph, P::required>("glyph"),
};

// build_edit_request writes these same 14 members by hand, so a member added here has to be added
// there as well, or it is read and then never reaches the phone.
constexpr std::array operation_fields{
    field<&Operation::kind, P::required>("kind"),
    field<&Operation::request, P::required>("request"),
    field<&Operation::revision, P::required>("revision"),
    field<&Operation::widget_id, P::optional>("widget_id"),
    field<&Operation::col, P::optional>("col"),
    field<&Operation::row, P::optional>("row"),
    field<&Operation::cols, P::optional>("cols"),
    field<&Operation::rows, P::optional>("rows"),
    field<&Operation::widget_type, P::optional>("widget_type"),
    field<&Operation::field, P::optional>("field"),
    field<&Operation::value, P::optional>("value"),
    field<&Operation::details, P::optional>("details"),
    field<&Operation::action, P::optional>("action"),
    field<&Operation::picture, P::optional>("picture"),
};

// Gives null for an absent value, so the key is still written rather than left out.
template <class T>
nlohmann::json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return nlohmann::json(*value);
}

}  // namespace

ReadStatus read_value(JsonReader& reader, PresetDetailsChange& out) {
  return read_record(reader, out, "PresetDetailsChange", details_fields);
}

ReadStatus read_value(JsonReader& reader, Operation& out) {
  return read_record(reader, out, "Operation", operation_fields);
}

std::expected<Operation, ReadError> read_operation_text(std::string_view text) {
  return read_whole(text, read_as<Operation>);
}

std::expected<Operation, ReadError> read_operation(const nlohmann::json& value) {
  // The bridge has parsed the argument already, so its objects hold each key once; the
  // record rules (exact integer lexemes, array lengths, types) apply to its text.
  return read_operation_text(write_json_text(value));
}

// Copies the operation without judging it; prepare_edit calls it after its checks on the content
// and then sets "generation" in the result.
EditRequest build_edit_request(const Operation& operation) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = operation.kind;
  out["request"] = operation.request;
  out["revision"] = operation.revision;
  out["widget_id"] = optional_json(operation.widget_id);
  out["col"] = optional_json(operation.col);
  out["row"] = optional_json(operation.row);
  out["cols"] = optional_json(operation.cols);
  out["rows"] = optional_json(operation.rows);
  out["widget_type"] = optional_json(operation.widget_type);
  out["field"] = optional_json(operation.field);
  out["value"] = optional_json(operation.value);
  if (operation.details) {
    out["details"] = nlohmann::json{{"description", operation.details->description},
                                    {"glyph", operation.details->glyph},
                                    {"name", operation.details->name}};
  } else {
    out["details"] = nullptr;
  }
  out["action"] = operation.action ? key_action_json(*operation.action) : nlohmann::json(nullptr);
  out["picture"] = optional_json(operation.picture);
  return EditRequest{std::move(out)};
}

std::string edit_message_text(const EditRequest& request) {
  nlohmann::json message = nlohmann::json::object();
  message["operation"] = request.members;
  return write_json_text(message);
}

// Builds the whole text just to measure it, so escapes and the 14 bytes of {"operation":} count as
// well. A text of exactly limit bytes is not too large.
bool edit_request_too_large(const EditRequest& request, std::size_t limit) {
  return edit_message_text(request).size() > limit;
}

}  // namespace mirevo
