#pragma once
// Test cases of a table print as their name in gtest's messages, not as raw bytes. A file
// brings this into the namespace of its case records with `using test::PrintTo;`.
#include <ostream>

namespace mirevo::test {

template <class Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

}  // namespace mirevo::test
