// Programs here are never installed as packages: there is no package identity to read.
#include "platform/package_identity.hpp"

namespace mirevo::platform {

PackageIdentity package_identity() { return PackageIdentity{.packaged = false, .current = std::nullopt}; }

}  // namespace mirevo::platform
