#pragma once
// The strict JSON reader behind the sealed files' records. It keeps every member of
// an object, duplicates included and in order, so the record readers can refuse a
// field given twice while skipping unknown ones. Used by the store only.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo::record_json {

struct Member;

struct Node {
    enum class Type { null, boolean, unsigned_number, negative_number, float_number, string, array, object };
    Type type = Type::null;
    bool boolean = false;
    std::uint64_t unsigned_number = 0;
    std::string string;
    std::vector<Node> items;                              // array
    std::vector<Member> members;                          // object, as written
};

struct Member {
    std::string name;
    Node value;
};

// Deeper documents are refused; no record comes near it.
inline constexpr std::size_t max_depth = 127;

// One JSON value (RFC 8259, UTF-8, no byte-order mark), then only white space.
[[nodiscard]] std::expected<Node, std::string> parse(std::string_view text);

struct Field {
    std::string_view name;
    bool required;  // fields with a default come last
};

// The nodes of a record's fields in declaration order (null pointer = left out) from
// its object form (members in any order, unknown ones skipped, a known one given twice
// refused) or its array form (values in field order; only defaulted fields may be left
// off the end; more values than fields is refused).
[[nodiscard]] std::expected<std::vector<const Node*>, std::string> record_fields(
    const Node& node, std::span<const Field> fields, std::string_view record);

[[nodiscard]] std::expected<std::string, std::string> read_string(const Node& node, std::string_view field);
[[nodiscard]] std::expected<std::uint64_t, std::string> read_u64(const Node& node, std::string_view field);
[[nodiscard]] std::expected<bool, std::string> read_bool(const Node& node, std::string_view field);
// An array of integers 0 to 255.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const Node& node,
                                                                            std::string_view field);

// Writer side: `text` as a JSON string with only the quotation mark, the backslash
// and control characters escaped.
void append_string(std::string& out, std::string_view text);

}  // namespace mirevo::record_json
