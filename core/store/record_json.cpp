/*
 * Reads JSON text into a tree of nodes, matches the nodes to a record's fields and converts them
 * with strict type checks; it also writes escaped strings. A reader calls parse first, then
 * record_fields on a node, then a typed reader for each field found. The field pointers borrow
 * from the tree, so the tree must outlive them, while the typed readers return copies. Failures
 * come back as text, and the first one wins.
 */
#include "core/store/record_json.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace mirevo::record_json {
namespace {

using nlohmann::json;

// Builds a Node tree from nlohmann's event parser, keeping duplicate members and
// counting the depth so a deeply nested file cannot exhaust the stack later.
class TreeBuilder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // A fresh node is already of type null. As with the other event handlers, returning false
    // makes the parser stop.
    bool null() { return add(Node{}) != nullptr; }
    bool boolean(bool value) {
        Node node;
        node.type = Node::Type::boolean;
        node.boolean = value;
        return add(std::move(node)) != nullptr;
    }
    // The parser sends numbers with a minus sign here. "-0" arrives as 0 and is kept as unsigned;
    // for a real negative only the type is kept, since no reader accepts one.
    bool number_integer(number_integer_t value) {
        Node node;
        if (value >= 0) {
            node.type = Node::Type::unsigned_number;
            node.unsigned_number = static_cast<std::uint64_t>(value);
        } else {
            node.type = Node::Type::negative_number;
        }
        return add(std::move(node)) != nullptr;
    }
    // Covers the full 64-bit range. A larger integer such as 18446744073709551616 reaches
    // number_float instead, so read_u64 refuses it rather than seeing a wrapped value.
    bool number_unsigned(number_unsigned_t value) {
        Node node;
        node.type = Node::Type::unsigned_number;
        node.unsigned_number = value;
        return add(std::move(node)) != nullptr;
    }
    // The value is dropped because no reader takes a float; the type is enough for the error
    // message. 1.0 counts as a float too.
    bool number_float(number_float_t, const string_t&) {
        Node node;
        node.type = Node::Type::float_number;
        return add(std::move(node)) != nullptr;
    }
    bool string(string_t& value) {
        Node node;
        node.type = Node::Type::string;
        node.string = std::move(value);
        return add(std::move(node)) != nullptr;
    }
    // JSON text has no binary values, but the parser's event interface requires this handler.
    bool binary(binary_t&) { return fail("unexpected binary value"); }
    bool start_object(std::size_t) { return open(Node::Type::object); }
    // Held until the value's event, where add() takes it. A container value takes its name when it
    // opens, before any inner key can overwrite this.
    bool key(string_t& name) {
        key_ = std::move(name);
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Node::Type::array); }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    // The parser counts the bytes it has read, so position 5 means byte 4 counted from 0. The test
    // for 0 keeps the unsigned subtraction from wrapping.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        if (error_.empty()) error_ = "invalid JSON at byte " + std::to_string(position == 0 ? 0 : position - 1);
        return false;
    }

    Node& root() { return root_; }
    const std::string& error() const { return error_; }

private:
    // Puts the node at the root or into the innermost open container and returns its final
    // address, which open() needs; the scalar handlers only test it for null.
    Node* add(Node node) {
        if (open_.empty()) {
            if (have_root_) return nullptr;  // cannot happen: the parser reads one value
            root_ = std::move(node);
            have_root_ = true;
            return &root_;
        }
        Node& parent = *open_.back();
        if (parent.type == Node::Type::array) {
            parent.items.push_back(std::move(node));
            return &parent.items.back();
        }
        // Appended without looking for the same name, so that record_fields can see duplicates.
        parent.members.push_back(Member{std::move(key_), std::move(node)});
        key_.clear();
        return &parent.members.back().value;
    }
    // The check comes before the new level is added: with 127 containers open, the 128th is
    // refused.
    bool open(Node::Type type) {
        if (open_.size() >= max_depth) return fail("nesting deeper than " + std::to_string(max_depth) + " levels");
        Node node;
        node.type = type;
        Node* placed = add(std::move(node));
        if (placed == nullptr) return false;
        // Only the innermost open container grows, so pointers to the outer ones stay valid.
        open_.push_back(placed);
        return true;
    }
    // Returns false so that a handler can pass the result straight to the parser; an earlier
    // reason is kept.
    bool fail(std::string reason) {
        if (error_.empty()) error_ = std::move(reason);
        return false;
    }

    // `open_` points to this node and into its descendants, so the builder must stay in place
    // while parsing runs.
    Node root_;
    bool have_root_ = false;
    std::vector<Node*> open_;
    std::string key_;
    std::string error_;
};

// Both integer types share one wording, so -5 in an unsigned field reads "an integer, expected an
// unsigned integer".
const char* type_name(Node::Type type) {
    switch (type) {
        case Node::Type::null: return "null";
        case Node::Type::boolean: return "a boolean";
        case Node::Type::unsigned_number:
        case Node::Type::negative_number: return "an integer";
        case Node::Type::float_number: return "a floating-point number";
        case Node::Type::string: return "a string";
        case Node::Type::array: return "an array";
        case Node::Type::object: return "an object";
    }
    return "a value";
}

std::string invalid_type(std::string_view field, const Node& node, std::string_view expected) {
    return "invalid type for field `" + std::string(field) + "`: " + type_name(node.type) + ", expected " +
           std::string(expected);
}

}  // namespace

std::expected<Node, std::string> parse(std::string_view text) {
    // nlohmann skips a leading byte-order mark; RFC 8259 text has none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("invalid JSON: byte-order mark");
    // nlohmann takes a zero byte for the end of the input and would ignore what follows;
    // JSON text never holds one (inside strings it must be escaped).
    if (const auto zero = text.find('\0'); zero != std::string_view::npos) {
        return std::unexpected("invalid JSON at byte " + std::to_string(zero) + ": zero byte");
    }
    TreeBuilder builder;
    const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    // A refusal by a handler and a syntax error both end here; the general text covers a stop that
    // left no reason.
    if (!ok) {
        return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    }
    return std::move(builder.root());
}

// The result has one entry for each field, at the field's own index, whichever form the node has.
// Values are not type-checked here: a JSON null counts as given, even for a required field, and is
// left to the typed reader.
std::expected<std::vector<const Node*>, std::string> record_fields(const Node& node, std::span<const Field> fields,
                                                                   std::string_view record) {
    std::vector<const Node*> found(fields.size(), nullptr);
    if (node.type == Node::Type::object) {
        for (const auto& [name, value] : node.members) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].name != name) continue;
                if (found[i] != nullptr) return std::unexpected("duplicate field `" + name + "`");
                found[i] = &value;
                break;
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && found[i] == nullptr) {
                return std::unexpected("missing field `" + std::string(fields[i].name) + "`");
            }
        }
        return found;
    }
    // With nine fields of which the last three have defaults, six to nine values pass and missing
    // ones stay null pointers. Five values give "invalid length 5", and ten are refused before any
    // is matched.
    if (node.type == Node::Type::array) {
        const std::string shape = std::string(record) + " with " + std::to_string(fields.size()) + " elements";
        if (node.items.size() > fields.size()) {
            return std::unexpected("invalid length " + std::to_string(node.items.size()) + ", expected " + shape);
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < node.items.size()) {
                found[i] = &node.items[i];
            } else if (fields[i].required) {
                return std::unexpected("invalid length " + std::to_string(node.items.size()) + ", expected " +
                                       shape);
            }
        }
        return found;
    }
    return std::unexpected("invalid type: " + std::string(type_name(node.type)) + ", expected " +
                           std::string(record));
}

std::expected<std::string, std::string> read_string(const Node& node, std::string_view field) {
    if (node.type != Node::Type::string) return std::unexpected(invalid_type(field, node, "a string"));
    return node.string;
}

std::expected<std::uint64_t, std::string> read_u64(const Node& node, std::string_view field) {
    if (node.type != Node::Type::unsigned_number) {
        return std::unexpected(invalid_type(field, node, "an unsigned integer"));
    }
    return node.unsigned_number;
}

std::expected<bool, std::string> read_bool(const Node& node, std::string_view field) {
    if (node.type != Node::Type::boolean) return std::unexpected(invalid_type(field, node, "a boolean"));
    return node.boolean;
}

// One bad element refuses the whole field. The range is tested before the cast, which would turn
// 256 into 0.
std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const Node& node, std::string_view field) {
    if (node.type != Node::Type::array) return std::unexpected(invalid_type(field, node, "an array of bytes"));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(node.items.size());
    for (const Node& item : node.items) {
        if (item.type != Node::Type::unsigned_number || item.unsigned_number > 255) {
            return std::unexpected("invalid value in field `" + std::string(field) + "`: expected integers 0 to 255");
        }
        bytes.push_back(static_cast<std::uint8_t>(item.unsigned_number));
    }
    return bytes;
}

void append_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Where char is signed, bytes from 0x80 up are negative; without the cast they
                // would be taken for control characters and UTF-8 text would be broken.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                    out += escape;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

}  // namespace mirevo::record_json
