// gui_demo: draws the demonstration dialog into the board's framebuffer and
// leaves it there for `boardsim screenshot`.
//   BOARD_ROOT=DIR gui_demo [--lang CODE] [--press X Y] [--popup]
// Run from the directory that holds etc/ and share/ (the source tree).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/paths.h"
#include "gui/testing.h"
#include "mms.h"

// Loads the main dialog, and with --popup a popup and its child, fills the demo menu, shows the
// windows and prints a dump of the scene. The toolkit has to be initialised before the language is
// set or a dialog loaded. Bad arguments end with status 2, a failed start or load with 1.
int main(int argc, char** argv) {
  if (!board::check_root("gui_demo")) return 2;
  int lang = 2, px = -1, py = -1;
  bool popup = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--lang") && i + 1 < argc) {
      lang = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--press") && i + 2 < argc) {
      px = std::atoi(argv[++i]);
      py = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--popup")) {
      popup = true;
    } else {
      std::fprintf(stderr, "usage: gui_demo [--lang CODE] [--press X Y] [--popup]\n");
      return 2;
    }
  }
  if (!mmsInit(0x33D, argc, argv, "./etc/diskorc_arm.xml", "gui_demo")) return 1;
  MMSWindowManager::instance()->getTranslator()->setTargetLang(lang);
  MMSDialogManager dm;
  MMSWindow* w = nullptr;
  MMSWindow* p = nullptr;
  try {
    w = dm.loadDialog("share/script/demo_main.xml");
    if (popup) p = dm.loadDialog("share/script/demo_popup.xml");
    // The child dialog is attached to the popup, so it is loaded only when there is one.
    if (p) dm.loadChildDialog("share/script/demo_child.xml", p);
  } catch (const MMSError& e) {
    std::fprintf(stderr, "gui_demo: %s\n", e.what());
    return 1;
  }
  if (w == nullptr) {
    std::fprintf(stderr, "gui_demo: share/script/demo_main.xml not found (run from the source tree)\n");
    return 1;
  }
  if (auto* menu = dynamic_cast<MMSMenuWidget*>(w->findWidget("demo_items"))) {
    for (const char* t : {"12-01 08:00", "12-02 09:30", "12-03 18:45"})
      if (MMSWidget* it = menu->newItem()) it->findWidget("prefix")->setText(t);
  }
  w->show();
  // The popup and its children are shown after the main window.
  if (p) {
    p->show();
    for (MMSWindow* c : p->getChildWindows()) c->show();
  }
  // px stays -1 without --press, so a negative X also means no touch.
  if (px >= 0) gui::testing::inject_touch(px, py, true);
  // The injected touch must be dealt with before the dump, or the printed scene could miss its
  // effect.
  gui::testing::wait_idle();
  std::printf("%s", gui::testing::dump_scene().c_str());
  mmsRelease();
  delete p;
  delete w;
  return 0;
}
