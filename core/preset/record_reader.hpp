#pragma once
// The common rules by which every preset record is read from JSON text: an object form
// (members in any order, unknown members skipped, a member given twice refused) and an
// array form (fields in declaration order; only a tail of defaulted fields may be left
// off). A record describes itself as a table of Field entries; read_record applies the
// rules. The value readers (read_value overloads) decide what null means for a type:
// only std::optional accepts it.
//
// A caller holding an already parsed nlohmann value (a command argument) can reach the
// same readers with read_whole(value.dump(), reader).

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/preset/strict_reader.hpp"

namespace mirevo {

// What a missing member, a null and a short array mean for a field.
//   required:           missing → refused; null → refused;   array: must be there
//   optional:           missing → none;    null → none;      array: must be there (null)
//   defaulted:          missing → default; null → refused;   array: may end before it
//   optional_defaulted: missing → none;    null → none;      array: may end before it
enum class Presence : std::uint8_t { required, optional, defaulted, optional_defaulted };

[[nodiscard]] constexpr bool may_be_left_off(Presence presence) noexcept {
  return presence == Presence::defaulted || presence == Presence::optional_defaulted;
}

template <class Record>
struct Field {
  std::string_view name;
  Presence presence;
  ReadStatus (*read)(JsonReader&, Record&);
};

// Readers of the field types. Defaults of defaulted fields are the value-initialised
// members of the record, so a reader only ever overwrites.
[[nodiscard]] ReadStatus read_value(JsonReader& reader, std::string& out);
[[nodiscard]] ReadStatus read_value(JsonReader& reader, bool& out);
[[nodiscard]] ReadStatus read_value(JsonReader& reader, std::uint16_t& out);
[[nodiscard]] ReadStatus read_value(JsonReader& reader, std::uint32_t& out);
[[nodiscard]] ReadStatus read_value(JsonReader& reader, std::uint64_t& out);
[[nodiscard]] ReadStatus read_value(JsonReader& reader, nlohmann::json& out);
// An object of strings; a later duplicate key replaces the earlier value.
[[nodiscard]] ReadStatus read_value(JsonReader& reader, std::map<std::string, std::string>& out);

template <class T>
[[nodiscard]] ReadStatus read_value(JsonReader& reader, std::optional<T>& out) {
  if (reader.peek() == JsonToken::null) {
    out.reset();
    return reader.read_null();
  }
  out.emplace();
  return read_value(reader, *out);
}

template <class T>
[[nodiscard]] ReadStatus read_value(JsonReader& reader, std::vector<T>& out) {
  if (auto status = reader.begin_array(); !status) return status;
  out.clear();
  for (;;) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    out.emplace_back();
    if (auto status = read_value(reader, out.back()); !status) return status;
  }
}

namespace record_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class M>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
  using record = R;
  using type = T;
};

ReadError with_context(ReadError error, std::string_view record, std::string_view field);
ReadError invalid_length(const JsonReader& reader, std::string_view record, std::size_t index);

}  // namespace record_detail

// One entry of a record's field table: field<&Widget::col, Presence::required>("col").
// Optional presences go with std::optional members and no others.
template <auto Member, Presence P>
[[nodiscard]] constexpr Field<typename record_detail::member_of<decltype(Member)>::record> field(
    std::string_view name) {
  using Record = typename record_detail::member_of<decltype(Member)>::record;
  using Type = typename record_detail::member_of<decltype(Member)>::type;
  static_assert(record_detail::is_optional<Type>::value ==
                    (P == Presence::optional || P == Presence::optional_defaulted),
                "optional presence needs a std::optional member, and only it");
  return Field<Record>{name, P, [](JsonReader& reader, Record& record) -> ReadStatus {
                         return read_value(reader, record.*Member);
                       }};
}

// Reads one record in object or array form into `record`, which must hold the
// defaults (a value-initialised record). At most 32 fields.
template <class Record, std::size_t N>
[[nodiscard]] ReadStatus read_record(JsonReader& reader, Record& record, std::string_view record_name,
                                     const std::array<Field<Record>, N>& fields) {
  static_assert(N <= 32, "the seen-set is one 32-bit word");
  const JsonToken token = reader.peek();
  if (token == JsonToken::object) {
    if (auto status = reader.begin_object(); !status) return status;
    std::uint32_t seen = 0;
    std::string_view key;
    for (;;) {
      auto more = reader.next_member(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      const auto found = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.name == key; });
      if (found == fields.end()) {
        if (auto status = reader.skip_value(); !status) return status;
        continue;
      }
      const auto index = static_cast<std::size_t>(found - fields.begin());
      const std::uint32_t bit = std::uint32_t{1} << index;
      if ((seen & bit) != 0) {
        return std::unexpected(record_detail::with_context(
            reader.error(ReadErrorKind::duplicate_field, "given twice"), record_name, found->name));
      }
      seen |= bit;
      if (auto status = found->read(reader, record); !status) {
        return std::unexpected(record_detail::with_context(std::move(status.error()), record_name, found->name));
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].presence == Presence::required && (seen & (std::uint32_t{1} << i)) == 0) {
        return std::unexpected(record_detail::with_context(
            reader.error(ReadErrorKind::missing_field, "missing"), record_name, fields[i].name));
      }
    }
    return {};
  }
  if (token == JsonToken::array) {
    if (auto status = reader.begin_array(); !status) return status;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        // The array ended before field i: what is left must be a defaulted tail.
        for (std::size_t j = i; j < fields.size(); ++j) {
          if (!may_be_left_off(fields[j].presence)) {
            return std::unexpected(record_detail::invalid_length(reader, record_name, i));
          }
        }
        return {};
      }
      if (auto status = fields[i].read(reader, record); !status) {
        return std::unexpected(record_detail::with_context(std::move(status.error()), record_name, fields[i].name));
      }
    }
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (*more) return std::unexpected(record_detail::invalid_length(reader, record_name, fields.size() + 1));
    return {};
  }
  return std::unexpected(reader.type_error(std::string(record_name) + " as an object or array"));
}

// A reader of one value, yielding it: read_as<Widget>(reader).
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_as(JsonReader& reader) {
  T value{};
  if (auto status = read_value(reader, value); !status) return std::unexpected(std::move(status.error()));
  return value;
}

// Reads a whole text with `read`: one value, then white space only. An empty text is
// refused.
template <class Read>
[[nodiscard]] auto read_whole(std::string_view text, Read&& read) -> decltype(read(std::declval<JsonReader&>())) {
  JsonReader reader(text);
  auto value = read(reader);
  if (!value) return value;
  if (auto status = reader.finish(); !status) return std::unexpected(std::move(status.error()));
  return value;
}

}  // namespace mirevo
