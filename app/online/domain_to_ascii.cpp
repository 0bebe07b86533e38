/*
 * Gives a domain's ASCII form by one of two roads. Plain ASCII without an "xn--" label is
 * lower-cased here and never reaches ICU; anything else goes to one ICU object shared by the whole
 * process. ICU writes into a buffer that is enlarged at most once, to the length ICU itself
 * reports. Failures on that second road come back as an empty optional.
 */
#include "app/online/domain_to_ascii.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace mirevo::online {
namespace {

// Changes A to Z only, whatever the locale; other bytes pass through as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The cast matters where char is signed: byte 0xC3 would be -61 there, below 0x80, and would count
// as ASCII.
bool ascii_only(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether a label begins with "xn--", in any case.
bool has_ace_label(std::string_view domain) {
    // For "a.XN--b" the first pass sees "a" and moves start to 2, the second sees "XN--b" and
    // returns true. After a trailing dot start equals size(), where substr still gives an empty
    // label instead of throwing.
    for (std::size_t start = 0; start <= domain.size();) {
        const std::size_t dot = domain.find('.', start);
        const std::string_view label = domain.substr(start, dot == std::string_view::npos ? domain.npos : dot - start);
        if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-') {
            return true;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return false;
}

// The errors that the options left off do not count: hyphens (CheckHyphens) and lengths
// (VerifyDnsLength, which also covers empty labels).
constexpr std::uint32_t ignored_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

struct IdnaClose {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// Made once; ICU's UTS #46 object may be used by several threads at once.
const UIDNA* processor() {
    // A failed opening is kept as well: the pointer then stays null for the life of the process,
    // and each domain that needs ICU gets no result.
    static const std::unique_ptr<UIDNA, IdnaClose> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        // UseSTD3ASCIIRules is off by leaving UIDNA_USE_STD3_RULES out.
        UIDNA* made = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
        return std::unique_ptr<UIDNA, IdnaClose>(U_SUCCESS(status) ? made : nullptr);
    }();
    return idna.get();
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    if (ascii_only(domain) && !has_ace_label(domain)) {
        std::string lowered(domain);
        std::ranges::transform(lowered, lowered.begin(), lower);
        return lowered;
    }
    const UIDNA* idna = processor();
    if (idna == nullptr || domain.size() > INT_MAX / 4) return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int>(domain.size()), out.data(),
                                                  static_cast<int>(out.size()), &info, &status);
        // On overflow ICU returns the length it needs, so the second pass has room for that and a
        // terminating NUL. A second overflow counts as a failure below.
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        // ICU reports a bad domain in info.errors while status still says success, so both must be
        // looked at.
        if (U_FAILURE(status) || (info.errors & ~ignored_errors) != 0 || length <= 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

}  // namespace mirevo::online
