#include "platform/display_threads.hpp"

#if defined(MIREVO_HAVE_XTEST)
#include <X11/Xlib.h>
#endif

namespace mirevo::platform {

void prepare_display_threads() {
#if defined(MIREVO_HAVE_XTEST)
    XInitThreads();
#endif
}

}  // namespace mirevo::platform
