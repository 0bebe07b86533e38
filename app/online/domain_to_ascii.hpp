#pragma once
// A domain's ASCII form as the URL Standard's "domain to ASCII" makes it (not strict): an
// ASCII domain none of whose labels begins with "xn--" is only lower-cased; any other goes
// through UTS #46 ToASCII, nontransitional, with CheckBidi and CheckJoiners on and
// CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off, so that an "xn--" label must hold
// valid Punycode of a valid label and symbols such as U+2603 are encoded, not refused.
#include <optional>
#include <string>
#include <string_view>

namespace mirevo::online {

// None when the domain has no ASCII form (an error of the processing, or an empty result).
// UTF-8 in; text that is not valid UTF-8 has none.
[[nodiscard]] std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace mirevo::online
