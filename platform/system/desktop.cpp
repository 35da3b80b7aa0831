#include "platform/system/desktop.h"

#include "base/proc/process.h"

namespace platform {

bool open_url(const std::string& url) { return base::spawn_and_forget({"xdg-open", url}).ok(); }

bool open_software_update() {
  // The web engine comes with the distribution's packages: GNOME Software's update page is
  // the usual updater; "--mode=updates" makes an already running instance switch to it.
  return base::spawn_and_forget({"gnome-software", "--mode=updates"}).ok();
}

}  // namespace platform
