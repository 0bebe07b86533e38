/*
 * Compares and replaces the shared Bluetooth list under one lock, so each caller learns whether
 * its own scan changed it.
 */
#include "app/bluetooth/bt_list.hpp"

#include "app/state/app.hpp"

namespace mirevo {

bool store_bt_listing(App& app, BtListing listing) {
    if (!listing.answered) return false;
    auto stored = app.bt_phones.lock();
    if (*stored == listing.list) return false;
    *stored = std::move(listing.list);
    return true;
}

}  // namespace mirevo
