/*
 * Reads basic JSON values into typed variables, the overload being chosen by the type of the
 * output, and builds the error texts for records. Failures travel back as values, each passed up
 * at once, so a caller must check the status before it uses the output.
 */
#include "core/preset/record_reader.hpp"

#include <limits>
#include <utility>

namespace mirevo {
namespace record_detail {

// Prefixes the record and field, innermost last in the text: "Document.widgets:
// Widget.col: integer out of range".
ReadError with_context(ReadError error, std::string_view record, std::string_view field) {
  std::string prefix;
  // The 3 covers the "." and the ": ". For Widget, col and "integer out of range" that is 6 + 3 +
  // 3 + 20 = 32 bytes.
  prefix.reserve(record.size() + field.size() + 3 + error.what.size());
  prefix.append(record).append(".").append(field).append(": ").append(error.what);
  error.what = std::move(prefix);
  return error;
}

ReadError invalid_length(const JsonReader& reader, std::string_view record, std::size_t index) {
  return reader.error(ReadErrorKind::invalid_length,
                      std::string(record) + ": array form ends wrongly at element " + std::to_string(index));
}

}  // namespace record_detail

namespace {

template <class T>
ReadStatus read_unsigned_into(JsonReader& reader, T& out) {
  // The limit is the largest value of T, 65535 for a 16-bit field, and the cast below relies on
  // the reader holding to it. On failure out keeps its old value.
  auto value = reader.read_unsigned(std::numeric_limits<T>::max());
  if (!value) return std::unexpected(std::move(value.error()));
  out = static_cast<T>(*value);
  return {};
}

}  // namespace

ReadStatus read_value(JsonReader& reader, std::string& out) { return reader.read_string(out); }

ReadStatus read_value(JsonReader& reader, bool& out) {
  auto value = reader.read_bool();
  if (!value) return std::unexpected(std::move(value.error()));
  out = *value;
  return {};
}

ReadStatus read_value(JsonReader& reader, std::uint16_t& out) { return read_unsigned_into(reader, out); }
ReadStatus read_value(JsonReader& reader, std::uint32_t& out) { return read_unsigned_into(reader, out); }
ReadStatus read_value(JsonReader& reader, std::uint64_t& out) { return read_unsigned_into(reader, out); }

ReadStatus read_value(JsonReader& reader, nlohmann::json& out) { return reader.read_json_value(out); }

ReadStatus read_value(JsonReader& reader, std::map<std::string, std::string>& out) {
  if (auto status = reader.begin_object(); !status) return status;
  // Cleared only after the object has opened, so a value of another kind leaves the old entries; a
  // later failure leaves the members read so far.
  out.clear();
  std::string_view key;
  for (;;) {
    auto more = reader.next_member(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    // The key is copied into the map before the reader moves on, and a repeated key reuses its
    // entry instead of adding a second.
    std::string& value = out[std::string(key)];
    if (auto status = reader.read_string(value); !status) return status;
  }
}

}  // namespace mirevo
