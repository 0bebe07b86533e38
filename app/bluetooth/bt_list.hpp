#pragma once
// How a scan goes into App's Bluetooth list: the one rule that the monitor, the wake, the
// reconnect and the unpair share. A scan that BlueZ did not answer changes nothing; a
// stopped bluetoothd takes the list away (no adapter); otherwise the scan's list is it.
// Whoever stores also tells the tray and the windows (the monitor only when the list
// changed, an action always), so the tray never shows a phone that is gone.
#include "app/bluetooth/bt_scan.hpp"

namespace mirevo {

struct App;

// Stores the listing under App's bt_phones lock; true when the stored value changed.
bool store_bt_listing(App& app, BtListing listing);

}  // namespace mirevo
