/*
 * Supplies the Linux notifier: the libnotify one in builds that define MIREVO_HAVE_LIBNOTIFY,
 * otherwise one whose calls do nothing, plus an escaper for notification text.
 */
#include "platform/linux/notifier_backends.hpp"

namespace mirevo::platform {
namespace {

class SilentNotifier final : public Notifier {
public:
    void show(const Notification&) override {}
    void withdraw(std::string_view) override {}
    void drain() override {}
};

}  // namespace

std::shared_ptr<Notifier> create_silent_notifier() { return std::make_shared<SilentNotifier>(); }

std::shared_ptr<Notifier> create_notifier(NotifierOptions options) {
#ifdef MIREVO_HAVE_LIBNOTIFY
    return create_libnotify_notifier(std::move(options));
#else
    (void)options;
    return create_silent_notifier();
#endif
}

// Goes through the text once, so ampersands it adds are not escaped again; text that arrives
// already escaped is escaped a second time.
std::string notification_markup_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace mirevo::platform
