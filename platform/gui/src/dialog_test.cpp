// Dialog files: missing, malformed, child dialogs, widget lookup and menus.
#include "gui_fixture.h"

namespace {

// Loads dialog files through the fixture's manager and checks the resulting objects: null for a
// missing file, an exception for a bad one, and otherwise typed widgets, menu items and child
// windows. Positions are compared as numbers, so the expectations depend on the layout in the demo
// dialogs. The tests delete the windows they load, and two of them also count the windows still
// alive.
TEST_F(GuiTest, MissingDialogGivesNull) {
  EXPECT_EQ(nullptr, dm_.loadDialog(at("/tmp/none.xml")));
  MMSWindow* parent = load("share/script/demo_main.xml");
  EXPECT_EQ(nullptr, dm_.loadChildDialog(at("/tmp/none.xml"), parent));
  delete parent;
}

// The cases fail at different stages. A bad window colour is refused before a window exists, while
// the label's bad number is found after it was made, so the zero count also proves that the
// unfinished window was deleted.
TEST_F(GuiTest, MalformedDialogThrowsAndLeavesNoWindow) {
  struct Case {
    const char* what;
    const char* text;
  } cases[] = {
      {"not well-formed", "<window name=\"a\"><label name=\"x\"></window>"},
      {"wrong root", "<dialog name=\"a\"/>"},
      {"no name", "<window x=\"0\"/>"},
      {"bad number", "<window name=\"a\"><label name=\"l\" x=\"ten\"/></window>"},
      {"bad colour", "<window name=\"a\" bgcolor=\"red\"/>"},
      {"unknown element", "<window name=\"a\"><slider name=\"s\"/></window>"},
      {"item outside a menu", "<window name=\"a\"><label name=\"l\"><item h=\"3\"/></label></window>"},
      {"bad flag", "<window name=\"a\" modal=\"yes\"/>"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    const std::string f = write("bad.xml", c.text);
    // The flag is checked after the catch, so a case that loads without an error is reported under
    // its own name and the loop goes on.
    bool thrown = false;
    try {
      dm_.loadDialog(f);
    } catch (const MMSError& e) {
      thrown = true;
      EXPECT_NE(std::string(e.what()).find("bad.xml"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(thrown) << c.what;
    EXPECT_EQ(0u, gui::testing::windows_alive()) << c.what;
  }
}

// The casts check that each tag produced its own widget class, which a plain null test on the
// lookup would miss.
TEST_F(GuiTest, WidgetsFoundByNameWithTypesAndGeometry) {
  MMSWindow* w = load("share/script/demo_main.xml");
  EXPECT_EQ("demo_window", w->getName());
  EXPECT_EQ(MMSFBRectangle(0, 0, 480, 272), w->getGeometry());
  EXPECT_NE(nullptr, dynamic_cast<MMSLabelWidget*>(w->findWidget("demo_title")));
  EXPECT_NE(nullptr, dynamic_cast<MMSImageWidget*>(w->findWidget("demo_logo")));
  EXPECT_NE(nullptr, dynamic_cast<MMSButtonWidget*>(w->findWidget("demo_ok")));
  EXPECT_NE(nullptr, dynamic_cast<MMSTextBoxWidget*>(w->findWidget("demo_text")));
  EXPECT_EQ(nullptr, w->findWidget("nothing"));
  MMSWidget* ok = w->findWidget("demo_ok");
  EXPECT_EQ(MMSFBRectangle(60, 200, 120, 48), ok->getGeometry());
  EXPECT_EQ(w, ok->getRootWindow());
  EXPECT_EQ("DEMO_OK", ok->getText());
  EXPECT_EQ("OK", ok->getTranslatedText());
  EXPECT_EQ("share/images/demo/button_p.png", ok->getImage(MMSLOOK_PRESSED));
  // The item template's children are not widgets of the window.
  EXPECT_EQ(nullptr, w->findWidget("prefix"));
  delete w;
}

// Fills a menu with four copies of its template, then checks layout, hit testing, independence of
// the copies and clearing.
TEST_F(GuiTest, MenuItemsFromTemplate) {
  MMSWindow* w = load("share/script/demo_main.xml");
  auto* menu = dynamic_cast<MMSMenuWidget*>(w->findWidget("demo_items"));
  ASSERT_NE(nullptr, menu);
  for (int i = 0; i < 4; ++i) {
    MMSWidget* item = menu->newItem();
    ASSERT_NE(nullptr, item);
    item->setData(std::to_string(i));
    MMSWidget* prefix = item->findWidget("prefix");
    ASSERT_NE(nullptr, prefix);
    prefix->setText("2026-12-0" + std::to_string(i));
  }
  ASSERT_EQ(4u, menu->getSize());
  // Three per row, each a copy of the 149x30 template, in window coordinates.
  EXPECT_EQ(MMSFBRectangle(16 + 149, 160, 149, 30), menu->getItem(1)->getGeometry());
  // Item 3 is the first of the second row: 3 / 3 = 1 row down, so y is 160 + 30 = 190, and x is
  // back at 16.
  EXPECT_EQ(MMSFBRectangle(16, 190, 149, 30), menu->getItem(3)->getGeometry());
  EXPECT_EQ(MMSFBRectangle(16 + 30, 190, 115, 30), menu->getItem(3)->findWidget("prefix")->getGeometry());
  // The point is 4 right of and 40 below the menu's corner, which is column 0, row 1, hence item
  // 3.
  EXPECT_EQ("3", menu->getItemAt(20, 200)->getData());
  // 400 - 16 = 384 falls in column 2 of row 1. That would be item 5, and only 0 to 3 exist.
  EXPECT_EQ(nullptr, menu->getItemAt(400, 200));
  // Items are independent copies.
  EXPECT_EQ("2026-12-01", menu->getItem(1)->findWidget("prefix")->getText());
  menu->clear();
  EXPECT_EQ(0u, menu->getSize());
  EXPECT_EQ(nullptr, menu->getItem(0));
  delete w;
}

// Checks that a child belongs to its popup yet keeps its own widget names: popup_yes is found
// through the child and not through the popup.
TEST_F(GuiTest, ChildDialogLivesInsideItsParent) {
  auto* popup = dynamic_cast<MMSPopupWindow*>(load("share/script/demo_popup.xml"));
  ASSERT_NE(nullptr, popup);
  MMSWindow* child = dm_.loadChildDialog("share/script/demo_child.xml", popup);
  ASSERT_NE(nullptr, child);
  EXPECT_EQ(popup, child->getParent());
  EXPECT_EQ(MMSWINDOWTYPE_CHILDWINDOW, child->getType());
  ASSERT_EQ(1u, popup->getChildWindows().size());
  EXPECT_NE(nullptr, child->findWidget("popup_yes"));
  EXPECT_EQ(nullptr, popup->findWidget("popup_yes"));
  popup->show();
  child->show();
  // Drawing runs on another thread, so the test waits for it to settle before it dumps the scene.
  ASSERT_TRUE(gui::testing::wait_idle());
  const std::string scene = gui::testing::dump_scene();
  EXPECT_NE(scene.find("  window demo_child_window 20,60 260x70"), std::string::npos) << scene;
  // Deleting the child first, then a second child deleted with its parent.
  delete child;
  EXPECT_TRUE(popup->getChildWindows().empty());
  ASSERT_NE(nullptr, dm_.loadChildDialog("share/script/demo_child.xml", popup));
  // The second child is never deleted by hand, so the zero count shows that the popup took it
  // along.
  delete popup;
  EXPECT_EQ(0u, gui::testing::windows_alive());
}

}  // namespace
