#pragma once
// The notifier backends of this build; create_notifier picks one.
#include <memory>

#include "platform/notifications.hpp"

namespace mirevo::platform {

// Through libnotify; only in builds that found it (MIREVO_HAVE_LIBNOTIFY). One at a time
// per process: libnotify keeps process-wide state, which the notifier sets up on its
// thread and tears down when it ends.
[[nodiscard]] std::shared_ptr<Notifier> create_libnotify_notifier(NotifierOptions options);

// Shows nothing.
[[nodiscard]] std::shared_ptr<Notifier> create_silent_notifier();

}  // namespace mirevo::platform
