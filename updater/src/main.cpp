// updater's entry: installs a firmware update found on the card (the whole
// run is SysCtrl's constructor), then keeps the microcontroller link alive.
#include <unistd.h>

#include <cstdio>

#include "Log.h"
#include "SysCtrl.h"
#include "board/paths.h"
#include "board/run.h"
#include "mms.h"

int main(int argc, char** argv) {
  if (!board::check_root("updater")) return 2;
  // The download's progress lines go out as they happen, also into a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  updater::installSignalHandlers();
  board::run({"/usr/bin/amixer", "cset", "numid=17", "26"});
  if (mmsInit(0x33D, argc, argv, "./etc/diskorc_arm.xml", "Norvelle", "VONK Solution")) {
    auto* sys = new updater::SysCtrl();
    sys->start();
  }
  ::pause();
  ULOG_AS("main", "Exit Norvelle");
  return 0;
}
