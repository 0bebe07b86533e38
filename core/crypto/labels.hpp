#pragma once
// The context labels that open the three handshake transcripts. The phone app uses
// the same bytes; changing one breaks every phone's authentication or pairing.
#include <string_view>

namespace mirevo {

// Returning phone's MAC over nonce, fingerprint and id (8 bytes).
inline constexpr std::string_view auth_label{"MVAUTHv3"};
// Proof that a new phone read the pairing QR code (11 bytes).
inline constexpr std::string_view qr_proof_label{"MVQRPROOFv3"};
// The six-digit code that the user confirms on both screens (7 bytes).
inline constexpr std::string_view sas_label{"MVSASv3"};

static_assert(auth_label.size() == 8 && qr_proof_label.size() == 11 && sas_label.size() == 7);

}  // namespace mirevo
