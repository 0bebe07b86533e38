#pragma once
// A strict pull reader of JSON text (RFC 8259, UTF-8) for the preset records a phone
// mirrors to us. General JSON libraries are too lenient for these records, or lose what
// the record rules need: the key of a member after unescaping, the exact lexeme of a
// number, where an array ends. This reader hands out one token at a time and leaves
// the shape of each record to the record readers (record_reader.hpp).
//
// Nesting: every object or array that the caller enters through begin_object,
// begin_array or read_json_value spends one level of a budget of 128 and gives it back
// when it closes; spending the last level fails, so at most 127 may be open at once.
// skip_value spends nothing and walks its value iteratively, so a phone cannot exhaust
// the stack with a deeply nested member that nobody reads.
//
// The reader never copies the text; the text must outlive it. Not thread-safe: one
// reader per text, used by one thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

namespace mirevo {

enum class ReadErrorKind : std::uint8_t {
  malformed_json,       // not JSON at all: bad token, bad string, truncated text
  trailing_characters,  // something after the one value of a whole text
  recursion_limit,      // the nesting budget was spent
  invalid_type,         // well-formed, but another JSON type than the field's
  invalid_value,        // the right type, but out of the field's range or lexeme rules
  invalid_length,       // an array form of a record with too few or too many elements
  missing_field,
  duplicate_field,
  unknown_variant,      // a key action kind that is not one of ours
};

// Why a text was refused. Nobody shows, logs or sends these texts; they exist for
// tests and for whoever debugs a phone.
struct ReadError {
  ReadErrorKind kind;
  std::string what;
  std::size_t offset = 0;  // byte offset in the text where the reader stood
};

[[nodiscard]] std::string_view read_error_kind_name(ReadErrorKind kind) noexcept;

using ReadStatus = std::expected<void, ReadError>;

// The kind of the next value, judged by its first byte.
enum class JsonToken : std::uint8_t { object, array, string, number, boolean, null, end, invalid };

class JsonReader {
 public:
  static constexpr int nesting_budget = 128;

  explicit JsonReader(std::string_view text) noexcept : text_(text) {}
  // The reader keeps a view of the text; a temporary string would be gone at once.
  template <class T>
    requires std::is_same_v<T, std::string>
  explicit JsonReader(T&&) = delete;

  // Skips white space (space, tab, line feed, carriage return) and classifies what
  // follows without consuming it.
  [[nodiscard]] JsonToken peek() noexcept;

  // Consumes the literal null.
  [[nodiscard]] ReadStatus read_null();

  // Enters an object; then call next_member until it yields false (the closing brace).
  // On true, `key` holds the member's key with its escapes decoded, valid until the
  // next call on this reader, and the reader stands before the member's value.
  [[nodiscard]] ReadStatus begin_object();
  [[nodiscard]] std::expected<bool, ReadError> next_member(std::string_view& key);

  // Enters an array; then call next_element until it yields false (the closing bracket).
  // On true the reader stands before the element's value.
  [[nodiscard]] ReadStatus begin_array();
  [[nodiscard]] std::expected<bool, ReadError> next_element();

  // A string with its escapes decoded, replacing `out`. Raw control characters, bad
  // escapes, lone surrogates and invalid UTF-8 are refused.
  [[nodiscard]] ReadStatus read_string(std::string& out);
  [[nodiscard]] std::expected<bool, ReadError> read_bool();
  // A number written as a plain integer, 0 to max: no sign, fraction or exponent.
  [[nodiscard]] std::expected<std::uint64_t, ReadError> read_unsigned(std::uint64_t max);

  // Checks that one well-formed value follows and steps over it; spends no nesting.
  [[nodiscard]] ReadStatus skip_value();

  // Any value as a tree, spending nesting like a record does. In objects a later
  // duplicate key replaces the earlier value; integers that fit 64 bits stay exact,
  // other numbers become doubles (a number beyond the range of a double is refused).
  [[nodiscard]] ReadStatus read_json_value(nlohmann::json& out);

  // White space only until the end of the text.
  [[nodiscard]] ReadStatus finish();

  [[nodiscard]] std::size_t offset() const noexcept { return pos_; }
  [[nodiscard]] ReadError error(ReadErrorKind kind, std::string what) const;
  // The refusal for a value of the wrong type: malformed when it is no JSON value at all.
  [[nodiscard]] ReadError type_error(std::string_view expected) noexcept;

 private:
  struct NumberLexeme {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool negative = false;
    bool integral = true;  // neither fraction nor exponent
  };

  void skip_space() noexcept;
  [[nodiscard]] ReadStatus enter();
  [[nodiscard]] ReadStatus literal(std::string_view word);
  template <bool Store>
  [[nodiscard]] ReadStatus scan_string(std::string* out);
  [[nodiscard]] ReadStatus scan_escape(std::string* out);
  [[nodiscard]] ReadStatus scan_utf8(std::string* out);
  [[nodiscard]] std::expected<NumberLexeme, ReadError> scan_number();
  [[nodiscard]] ReadStatus number_value(const NumberLexeme& lexeme, nlohmann::json& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // True right after entering a container: the next element needs no comma before it.
  bool first_ = false;
  std::string key_;
};

}  // namespace mirevo
