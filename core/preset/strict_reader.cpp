/*
 * Reads JSON strictly from a text in one forward pass, without building a tree unless
 * read_json_value is asked for one. peek names the next token without consuming it, and the typed
 * readers check that token before they move the position. A container is opened with begin_object
 * or begin_array and then walked with next_member or next_element until they yield false, which is
 * also what closes it; each announced value must be read or skipped before the next call.
 * Position, nesting depth, the first-item flag and the key buffer are shared by these steps.
 * finish then checks that only white space is left.
 */
#include "core/preset/strict_reader.hpp"

#include "core/frame/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirevo {
namespace {

// Bytes that a string may hold as they are: printable ASCII other than the quotation
// mark and the backslash. Everything else needs a closer look.
constexpr std::array<bool, 256> plain_string_bytes = [] {
  std::array<bool, 256> table{};
  // 0x7F is in the table too, because JSON bars only control characters below 0x20 from standing
  // unescaped.
  for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = true;
  table['"'] = false;
  table['\\'] = false;
  return table;
}();

bool is_space(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// Gives -1 for anything that is not a hexadecimal digit, so callers must test the sign before
// using the value.
int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Accumulates decimal digits; false when the value does not fit 64 bits.
bool parse_u64(std::string_view digits, std::uint64_t& value) noexcept {
  value = 0;
  for (char ch : digits) {
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a further 5 still fits and gives the 64-bit maximum, while a 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    value = value * 10 + d;
  }
  return true;
}

// For a decimal lexeme whose double conversion is out of range: true when it is too
// large (rather than too small). Looks at the power of ten of its first nonzero digit.
bool lexeme_overflows(std::string_view lexeme) noexcept {
  // Expects a lexeme that scan_number has accepted: it is not empty, and a digit follows any
  // exponent sign, so the unchecked accesses below stay in range.
  std::size_t i = lexeme.front() == '-' ? 1 : 0;
  long long power = 0;
  bool found = false;
  long long integer_digits = 0;
  for (; i < lexeme.size() && is_digit(static_cast<unsigned char>(lexeme[i])); ++i) {
    if (!found && lexeme[i] != '0') {
      found = true;
      integer_digits = 0;
    }
    if (found) ++integer_digits;
  }
  // The first nonzero digit of 123 stands for hundreds, so three integer digits give power 2.
  // Leading zeros are not counted.
  if (found) power = integer_digits - 1;
  if (i < lexeme.size() && lexeme[i] == '.') {
    ++i;
    long long place = 0;
    for (; i < lexeme.size() && is_digit(static_cast<unsigned char>(lexeme[i])); ++i) {
      ++place;
      if (!found && lexeme[i] != '0') {
        found = true;
        // In 0.001 the first nonzero digit is at place 3, which gives power -3. Later digits
        // cannot change the order of magnitude.
        power = -place;
      }
    }
  }
  long long exponent = 0;
  if (i < lexeme.size() && (lexeme[i] == 'e' || lexeme[i] == 'E')) {
    ++i;
    bool negative = false;
    if (lexeme[i] == '+' || lexeme[i] == '-') negative = lexeme[i++] == '-';
    for (; i < lexeme.size(); ++i) {
      // Digits stop being added once the exponent reaches a thousand million, so that a very long
      // exponent cannot overflow the counter; by then its sign decides the answer for ordinary
      // mantissas.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (lexeme[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // Zero is a sufficient dividing line because the conversion has already failed: 1e400 gives 0 +
  // 400 and is too large, 0.001e-400 gives -3 - 400 and is too small.
  return power + exponent > 0;
}

}  // namespace

std::string_view read_error_kind_name(ReadErrorKind kind) noexcept {
  switch (kind) {
    case ReadErrorKind::malformed_json: return "malformed json";
    case ReadErrorKind::trailing_characters: return "trailing characters";
    case ReadErrorKind::recursion_limit: return "recursion limit";
    case ReadErrorKind::invalid_type: return "invalid type";
    case ReadErrorKind::invalid_value: return "invalid value";
    case ReadErrorKind::invalid_length: return "invalid length";
    case ReadErrorKind::missing_field: return "missing field";
    case ReadErrorKind::duplicate_field: return "duplicate field";
    case ReadErrorKind::unknown_variant: return "unknown variant";
  }
  // Reached only by a value outside the enumerators. The switch has no default case, which lets a
  // compiler warn when a new kind is not handled.
  return "unknown";
}

ReadError JsonReader::error(ReadErrorKind kind, std::string what) const {
  return ReadError{kind, std::move(what), pos_};
}

// Separates a value of the wrong type from no value at all: at the end of the text, or at a byte
// that starts no value, the error is malformed_json. Since peek skips white space first, the
// offset is that of the offending token.
ReadError JsonReader::type_error(std::string_view expected) noexcept {
  const JsonToken token = peek();
  if (token == JsonToken::invalid || token == JsonToken::end) {
    return error(ReadErrorKind::malformed_json, "expected a value");
  }
  return error(ReadErrorKind::invalid_type, "expected " + std::string(expected));
}

void JsonReader::skip_space() noexcept {
  while (pos_ < text_.size() && is_space(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

// Judges by the first byte only, so boolean, null and number are promises that literal and
// scan_number still have to check. White space is consumed, which leaves pos_ on the token itself;
// the callers rely on that.
JsonToken JsonReader::peek() noexcept {
  skip_space();
  if (pos_ >= text_.size()) return JsonToken::end;
  switch (text_[pos_]) {
    case '{': return JsonToken::object;
    case '[': return JsonToken::array;
    case '"': return JsonToken::string;
    case 't':
    case 'f': return JsonToken::boolean;
    case 'n': return JsonToken::null;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return JsonToken::number;
    default: return JsonToken::invalid;
  }
}

// Does not look at what follows the word. In nullx the x is met by the next step, which wants a
// comma, a closing bracket or the end of the text.
ReadStatus JsonReader::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) {
    return std::unexpected(error(ReadErrorKind::malformed_json, "expected " + std::string(word)));
  }
  pos_ += word.size();
  return {};
}

ReadStatus JsonReader::read_null() {
  if (peek() != JsonToken::null) return std::unexpected(type_error("null"));
  return literal("null");
}

std::expected<bool, ReadError> JsonReader::read_bool() {
  if (peek() != JsonToken::boolean) return std::unexpected(type_error("true or false"));
  const bool value = text_[pos_] == 't';
  if (auto status = literal(value ? "true" : "false"); !status) return std::unexpected(status.error());
  return value;
}

// Expects pos_ on the opening bracket. The kind of container is not remembered, so the caller must
// go on with next_member for an object and next_element for an array. The depth is given back only
// when that call meets the closing bracket, and a refused container leaves pos_ and depth_
// unchanged.
ReadStatus JsonReader::enter() {
  if (depth_ + 1 >= nesting_budget) {
    return std::unexpected(error(ReadErrorKind::recursion_limit, "more than 127 levels of nesting"));
  }
  ++depth_;
  ++pos_;
  first_ = true;
  return {};
}

ReadStatus JsonReader::begin_object() {
  if (peek() != JsonToken::object) return std::unexpected(type_error("an object"));
  return enter();
}

ReadStatus JsonReader::begin_array() {
  if (peek() != JsonToken::array) return std::unexpected(type_error("an array"));
  return enter();
}

// The key is a view of key_, which the next call overwrites, even one made for a nested object. A
// caller that needs the name after reading the value must copy it first.
std::expected<bool, ReadError> JsonReader::next_member(std::string_view& key) {
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(error(ReadErrorKind::malformed_json, "unterminated object"));
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    // The flag now belongs to the enclosing container, which has just had this object as an item,
    // so its next item must be preceded by a comma.
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
  } else {
    if (text_[pos_] != ',') return std::unexpected(error(ReadErrorKind::malformed_json, "expected , or }"));
    ++pos_;
    skip_space();
  }
  // This also refuses a trailing comma, as in {"a":1,}, because a closing brace is not accepted in
  // place of a key.
  if (pos_ >= text_.size() || text_[pos_] != '"') {
    return std::unexpected(error(ReadErrorKind::malformed_json, "expected a member key"));
  }
  key_.clear();
  if (auto status = scan_string<true>(&key_); !status) return std::unexpected(status.error());
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != ':') {
    return std::unexpected(error(ReadErrorKind::malformed_json, "expected :"));
  }
  ++pos_;
  key = key_;
  return true;
}

std::expected<bool, ReadError> JsonReader::next_element() {
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(error(ReadErrorKind::malformed_json, "unterminated array"));
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
    // Nothing is checked about the first element here; in [,1] it is the value reader that refuses
    // the comma.
    return true;
  }
  if (text_[pos_] != ',') return std::unexpected(error(ReadErrorKind::malformed_json, "expected , or ]"));
  ++pos_;
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] == ']') {
    return std::unexpected(error(ReadErrorKind::malformed_json, "expected a value after ,"));
  }
  return true;
}

// Replaces the content of out. After a failure out may hold the part decoded so far.
ReadStatus JsonReader::read_string(std::string& out) {
  if (peek() != JsonToken::string) return std::unexpected(type_error("a string"));
  out.clear();
  return scan_string<true>(&out);
}

// With Store false the string gets the same checks but nothing is copied, and out may be null;
// skip_value uses this form. Expects pos_ on the opening quotation mark.
template <bool Store>
ReadStatus JsonReader::scan_string(std::string* out) {
  ++pos_;  // the opening quotation mark
  const std::size_t size = text_.size();
  for (;;) {
    const std::size_t run = pos_;
    while (pos_ < size && plain_string_bytes[static_cast<unsigned char>(text_[pos_])]) ++pos_;
    // Plain bytes are copied as a whole run rather than one at a time. The byte that ended the run
    // is then a quotation mark, a backslash, a control character or the lead of a multi-byte
    // sequence.
    if constexpr (Store) out->append(text_.data() + run, pos_ - run);
    if (pos_ >= size) return std::unexpected(error(ReadErrorKind::malformed_json, "unterminated string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      if (auto status = scan_escape(Store ? out : nullptr); !status) return status;
    } else if (c < 0x20) {
      return std::unexpected(error(ReadErrorKind::malformed_json, "control character in string"));
    } else if (auto status = scan_utf8(Store ? out : nullptr); !status) {
      return status;
    }
  }
}

ReadStatus JsonReader::scan_escape(std::string* out) {
  const auto bad = [this](const char* what) { return std::unexpected(error(ReadErrorKind::malformed_json, what)); };
  ++pos_;  // the backslash
  if (pos_ >= text_.size()) return bad("unterminated escape");
  const char c = text_[pos_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return bad("invalid escape");
  }
  if (c != 'u') {
    if (out != nullptr) out->push_back(plain);
    return {};
  }
  // Reads four hexadecimal digits and moves pos_ only if all are valid. pos_ never exceeds the
  // size here, so the subtraction cannot wrap.
  const auto hex4 = [this](std::uint32_t& unit) {
    if (text_.size() - pos_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hex_value(static_cast<unsigned char>(text_[pos_ + static_cast<std::size_t>(i)]));
      if (v < 0) return false;
      unit = unit * 16 + static_cast<std::uint32_t>(v);
    }
    pos_ += 4;
    return true;
  };
  std::uint32_t unit = 0;
  if (!hex4(unit)) return bad("invalid \\u escape");
  // A low surrogate counts only as the second half of a pair. Refusing it here, and a high one
  // without its partner below, keeps surrogates out of the UTF-8 output.
  if (unit >= 0xDC00 && unit <= 0xDFFF) return bad("lone low surrogate");
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    std::uint32_t low = 0;
    if (text_.substr(pos_, 2) != "\\u") return bad("lone high surrogate");
    pos_ += 2;
    if (!hex4(low)) return bad("invalid \\u escape");
    if (low < 0xDC00 || low > 0xDFFF) return bad("lone high surrogate");
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out != nullptr) append_utf8(*out, unit);
  return {};
}

// One multi-byte UTF-8 sequence, strictly: no overlong forms, no surrogates, nothing
// above U+10FFFF.
ReadStatus JsonReader::scan_utf8(std::string* out) {
  const auto lead = static_cast<unsigned char>(text_[pos_]);
  std::size_t length = 0;
  // Bounds of the second byte, narrowed below for four leads; later bytes may take the full range
  // 0x80 to 0xBF. For example ED A0 80 would encode the surrogate U+D800 and is refused because A0
  // is above 9F.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return std::unexpected(error(ReadErrorKind::malformed_json, "invalid utf-8"));
  }
  if (text_.size() - pos_ < length) return std::unexpected(error(ReadErrorKind::malformed_json, "invalid utf-8"));
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text_[pos_ + i]);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (c < lo || c > hi) return std::unexpected(error(ReadErrorKind::malformed_json, "invalid utf-8"));
  }
  if (out != nullptr) out->append(text_.data() + pos_, length);
  pos_ += length;
  return {};
}

// Expects pos_ on a minus sign or a digit, as peek has found. pos_ moves only once the whole
// lexeme is valid, so a malformed number is reported at its start.
std::expected<JsonReader::NumberLexeme, ReadError> JsonReader::scan_number() {
  const auto bad = [this] { return std::unexpected(error(ReadErrorKind::malformed_json, "malformed number")); };
  const auto digit_at = [this](std::size_t i) {
    return i < text_.size() && is_digit(static_cast<unsigned char>(text_[i]));
  };
  NumberLexeme lexeme;
  lexeme.begin = pos_;
  std::size_t i = pos_;
  if (text_[i] == '-') {
    lexeme.negative = true;
    ++i;
  }
  if (!digit_at(i)) return bad();
  // A leading zero ends the integer part. 012 therefore yields the lexeme 0, and the 1 behind it
  // is refused by whatever reads next.
  if (text_[i] == '0') {
    ++i;
  } else {
    while (digit_at(i)) ++i;
  }
  if (i < text_.size() && text_[i] == '.') {
    lexeme.integral = false;
    ++i;
    if (!digit_at(i)) return bad();
    while (digit_at(i)) ++i;
  }
  if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
    lexeme.integral = false;
    ++i;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (!digit_at(i)) return bad();
    while (digit_at(i)) ++i;
  }
  lexeme.end = i;
  pos_ = i;
  return lexeme;
}

// The upper bound max is inclusive. The check is on the spelling, not only the value: -0, 1.0 and
// 1e3 are all refused.
std::expected<std::uint64_t, ReadError> JsonReader::read_unsigned(std::uint64_t max) {
  if (peek() != JsonToken::number) return std::unexpected(type_error("an unsigned integer"));
  const std::size_t start = pos_;
  auto lexeme = scan_number();
  if (!lexeme) return std::unexpected(lexeme.error());
  const auto refuse = [&](const char* what) {
    ReadError e = error(ReadErrorKind::invalid_value, what);
    // The scan has already moved pos_ behind the number, so the offset is set back to where the
    // number begins.
    e.offset = start;
    return std::unexpected(std::move(e));
  };
  if (lexeme->negative) return refuse("expected an unsigned integer, not a negative number");
  if (!lexeme->integral) return refuse("expected an integer without fraction or exponent");
  std::uint64_t value = 0;
  if (!parse_u64(text_.substr(lexeme->begin, lexeme->end - lexeme->begin), value) || value > max) {
    return refuse("integer out of range");
  }
  return value;
}

// Keeps integers exact where it can: unsigned up to 64 bits, negative down to the smallest signed
// 64-bit value. Larger integers fall through and become doubles, so 18446744073709551616 is
// accepted with the precision of a double.
ReadStatus JsonReader::number_value(const NumberLexeme& lexeme, nlohmann::json& out) {
  const std::string_view text = text_.substr(lexeme.begin, lexeme.end - lexeme.begin);
  if (lexeme.integral) {
    std::uint64_t magnitude = 0;
    if (parse_u64(lexeme.negative ? text.substr(1) : text, magnitude)) {
      constexpr std::uint64_t int64_magnitude = std::uint64_t{1} << 63;
      if (!lexeme.negative) {
        out = magnitude;
        return {};
      }
      if (magnitude <= int64_magnitude) {
        // A magnitude of 2^63 has no positive signed counterpart, so it cannot be cast and negated
        // like the others and is set directly.
        out = magnitude == int64_magnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
        return {};
      }
    }
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (lexeme_overflows(text)) {
      return std::unexpected(error(ReadErrorKind::invalid_value, "number out of range"));
    }
    // A number too small for a double is not an error: 1e-400 becomes 0.0 and -1e-400 becomes
    // -0.0.
    value = lexeme.negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::unexpected(error(ReadErrorKind::invalid_value, "number out of range"));
  }
  out = value;
  return {};
}

// Recurses once per nesting level; enter bounds the depth and so the stack. On failure out may be
// left partly filled.
ReadStatus JsonReader::read_json_value(nlohmann::json& out) {
  switch (peek()) {
    case JsonToken::object: {
      if (auto status = enter(); !status) return status;
      out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      std::string_view key;
      for (;;) {
        auto more = next_member(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        std::string name(key);  // the key buffer is reused by nested members
        nlohmann::json value;
        if (auto status = read_json_value(value); !status) return status;
        // A repeated key is allowed here and the last value wins: {"a":1,"a":2} gives 2.
        // read_record, by contrast, refuses a repeated field.
        members.insert_or_assign(std::move(name), std::move(value));
      }
    }
    case JsonToken::array: {
      if (auto status = enter(); !status) return status;
      out = nlohmann::json::array();
      auto& elements = out.get_ref<nlohmann::json::array_t&>();
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        elements.emplace_back();
        // The reference to the last element stays valid because the nested call writes only inside
        // that element and does not grow this array.
        if (auto status = read_json_value(elements.back()); !status) return status;
      }
    }
    case JsonToken::string: {
      std::string value;
      if (auto status = scan_string<true>(&value); !status) return status;
      out = std::move(value);
      return {};
    }
    case JsonToken::number: {
      auto lexeme = scan_number();
      if (!lexeme) return std::unexpected(lexeme.error());
      return number_value(*lexeme, out);
    }
    case JsonToken::boolean: {
      auto value = read_bool();
      if (!value) return std::unexpected(value.error());
      out = *value;
      return {};
    }
    case JsonToken::null: {
      out = nullptr;
      return literal("null");
    }
    case JsonToken::end:
    case JsonToken::invalid: break;
  }
  return std::unexpected(error(ReadErrorKind::malformed_json, "expected a value"));
}

// Checks the syntax as strictly as the reading functions but keeps nothing. It walks with its own
// stack instead of enter, so it leaves depth_ and first_ alone and the nesting budget does not
// apply to it.
ReadStatus JsonReader::skip_value() {
  // One bit per open container (true: object), so that a text of 2 MiB of brackets
  // costs 256 KiB here and nothing on the stack.
  std::vector<bool> open;
  const auto bad = [this](const char* what) { return std::unexpected(error(ReadErrorKind::malformed_json, what)); };
  const auto member_key = [&]() -> ReadStatus {
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != '"') return bad("expected a member key");
    if (auto status = scan_string<false>(nullptr); !status) return status;
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != ':') return bad("expected :");
    ++pos_;
    return {};
  };
  for (;;) {
    // A value.
    switch (peek()) {
      case JsonToken::object:
        ++pos_;
        skip_space();
        // Empty containers are finished at once and never pushed. After a push, a key or a value
        // is therefore mandatory.
        if (pos_ < text_.size() && text_[pos_] == '}') {
          ++pos_;
          break;
        }
        open.push_back(true);
        if (auto status = member_key(); !status) return status;
        // Goes straight on to the member's value. A break from this switch means instead that a
        // value is complete and the closing loop below takes over.
        continue;
      case JsonToken::array:
        ++pos_;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == ']') {
          ++pos_;
          break;
        }
        open.push_back(false);
        continue;
      case JsonToken::string:
        if (auto status = scan_string<false>(nullptr); !status) return status;
        break;
      case JsonToken::number:
        if (auto lexeme = scan_number(); !lexeme) return std::unexpected(lexeme.error());
        break;
      case JsonToken::boolean:
        if (auto status = literal(text_[pos_] == 't' ? "true" : "false"); !status) return status;
        break;
      case JsonToken::null:
        if (auto status = literal("null"); !status) return status;
        break;
      case JsonToken::end:
      case JsonToken::invalid: return bad("expected a value");
    }
    // After a value: close containers until one goes on with a comma.
    for (;;) {
      if (open.empty()) return {};
      skip_space();
      if (pos_ >= text_.size()) return bad("unterminated container");
      const char c = text_[pos_];
      const bool in_object = open.back();
      // In {"a":[1,2]} the comma after 1 leads back to reading a value; after 2 the bracket pops
      // the array, the brace pops the object, and the empty stack ends the skip.
      if (c == (in_object ? '}' : ']')) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (c != ',') return bad(in_object ? "expected , or }" : "expected , or ]");
      ++pos_;
      if (in_object) {
        // The next key is consumed here, so that the outer loop always starts at a value. In an
        // array, a bracket right after the comma is refused there as not being a value.
        if (auto status = member_key(); !status) return status;
      }
      break;
    }
  }
}

ReadStatus JsonReader::finish() {
  skip_space();
  if (pos_ != text_.size()) {
    return std::unexpected(error(ReadErrorKind::trailing_characters, "characters after the value"));
  }
  return {};
}

}  // namespace mirevo
