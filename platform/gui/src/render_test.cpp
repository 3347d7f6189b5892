// Drawing into the board's framebuffer: the demonstration dialog with text,
// images and a pressed button, judged through boardsim screenshot and
// ImageMagick; the language switch re-drawing labels; drawing surfaces.
#include <fcntl.h>
#include <sys/mman.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>

#include "gui_fixture.h"

namespace {

// Drives scenes through widget calls and injected touches, lets the render thread catch up, and
// judges the result by the pixels that reached the framebuffer. The helpers read the screen as
// 480x272 words of 32 bits, so coordinates here are tied to that size and format. Drawing happens
// on another thread, hence the usual order: change, wait_idle, then fb(); reading earlier could
// catch an old or half-copied frame. Some tests go round the pixels and check theme folders,
// surface arithmetic or the refusal of bad configurations.
class RenderTest : public GuiTest {
 protected:
  // Takes a snapshot of the whole screen, so later frames do not alter a vector already returned.
  // The vector starts zeroed, so a short read leaves black pixels at the end.
  std::vector<uint32_t> fb() {
    std::ifstream f(at("/dev/fb0"), std::ios::binary);
    std::vector<uint32_t> px(480 * 272);
    f.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size() * 4));
    return px;
  }
  // Drops the alpha byte, which blend() stores in the canvas and output() copies along on a 32-bit
  // screen.
  static uint32_t rgb(uint32_t v) { return v & 0xffffff; }
  // Pixels of a rectangle that differ from its background colour.
  static int ink(const std::vector<uint32_t>& px, const MMSFBRectangle& r, uint32_t bg) {
    int n = 0;
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x) n += rgb(px[y * 480 + x]) != bg;
    return n;
  }
  // ImageMagick's reading of one pixel of a PNG, as "#RRGGBB".
  static std::string magick_pixel(const std::string& png, int x, int y) {
    const std::string out = run_tool({"/usr/bin/convert", png, "-crop",
                                      "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"});
    // The header line has a '#' of its own, so the search starts at the first newline. Without a
    // newline or a colour the tool's whole output is returned, which then shows up in the failed
    // comparison.
    const size_t p = out.find('#', out.find('\n'));  // past the header line
    return p == std::string::npos ? out : out.substr(p, 7);
  }
};

TEST_F(RenderTest, DemoDialogOnTheFramebufferAndItsScreenshot) {
  MMSWindow* w = load("share/script/demo_main.xml");
  auto* menu = dynamic_cast<MMSMenuWidget*>(w->findWidget("demo_items"));
  for (const char* d : {"12-01 08:00", "12-02 09:30"}) menu->newItem()->findWidget("prefix")->setText(d);
  menu->getItem(1)->setSelected(true);
  w->show();
  ASSERT_TRUE(w->waitUntilShown());
  // Held down by a real press: the button shows its pressed look.
  gui::testing::inject_touch(100, 220, true);
  ASSERT_TRUE(gui::testing::wait_idle());
  ASSERT_TRUE(w->findWidget("demo_ok")->isPressed());

  const std::string png = board_.root() + "/shot.png";
  int st = 0;
  run_tool({board::testing::bin_dir() + "/boardsim", "screenshot", board_.root(), png}, &st);
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first.
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // With this variable set to a file name, the screenshot is also copied there and outlives the
  // temporary board.
  if (const char* keep = std::getenv("GUI_DEMO_SCREENSHOT")) {
    std::ifstream in(png, std::ios::binary);
    std::ofstream(keep, std::ios::binary) << in.rdbuf();
  }
  EXPECT_EQ("480x272", run_tool({"/usr/bin/identify", "-format", "%wx%h", png}));
  struct Probe {
    const char* what;
    int x, y;
    const char* colour;
  } probes[] = {
      {"window background", 470, 140, "#202830"},
      {"title bar", 4, 4, "#0B1A2A"},
      {"logo image, green disc", 48, 70, "#2F9E44"},
      {"logo image, white bar", 48, 88, "#FFFFFF"},
      {"pressed button look", 62, 202, "#E8590C"},
      {"cancel button, normal look", 302, 220, "#1C7ED6"},
      {"selected list item", 16 + 149 + 140, 175, "#495057"},
  };
  for (const auto& p : probes) EXPECT_EQ(p.colour, magick_pixel(png, p.x, p.y)) << p.what;

  const auto px = fb();
  // Only lower limits: the number of inked pixels depends on the font, and blended glyph edges
  // count as well.
  EXPECT_GT(ink(px, MMSFBRectangle(150, 8, 180, 26), 0x0b1a2a), 60) << "title text";
  EXPECT_GT(ink(px, MMSFBRectangle(96, 52, 368, 40), 0x202830), 200) << "text box";
  EXPECT_GT(ink(px, MMSFBRectangle(100, 210, 40, 28), 0xe8590c), 20) << "text on the pressed button";

  // Released: the normal look comes back.
  gui::testing::inject_touch(100, 220, false);
  ASSERT_TRUE(gui::testing::wait_idle());
  // Row 230, column 62 of the same button that was probed while pressed; it must now have the
  // colour the cancel button had.
  EXPECT_EQ(0x1c7ed6u, rgb(fb()[230 * 480 + 62]));
  delete w;
  ASSERT_TRUE(gui::testing::wait_idle());
  // The point of the "window background" probe, (470, 140). redraw() clears to 0 before drawing
  // windows, so with no window over it the pixel stays 0.
  EXPECT_EQ(0u, rgb(fb()[140 * 480 + 470])) << "a deleted window leaves the screen";
}

TEST_F(RenderTest, LanguageSwitchRedrawsLabels) {
  MMSWindow* w = load("share/script/demo_main.xml");
  w->show();
  MMSWidget* title = w->findWidget("demo_title");
  MMSTranslator* tr = MMSWindowManager::instance()->getTranslator();
  struct Lang {
    int code;
    const char* title;
  } langs[] = {{2, "Dash camera"}, {1, "블랙박스"}, {3, "ドライブレコーダー"}, {16, "DEMO_TITLE"}, {2, "Dash camera"}};
  std::vector<uint32_t> previous;
  for (const auto& l : langs) {
    tr->setTargetLang(l.code);
    ASSERT_TRUE(gui::testing::wait_idle());
    EXPECT_EQ(l.code, tr->getTargetLang());
    EXPECT_EQ(l.title, title->getTranslatedText());
    EXPECT_EQ("DEMO_TITLE", title->getText());  // the label keeps its key
    EXPECT_NE(gui::testing::dump_scene().find(std::string("\"") + l.title + "\""), std::string::npos);
    auto px = fb();
    std::vector<uint32_t> bar(px.begin(), px.begin() + 480 * 40);
    EXPECT_GT(ink(px, MMSFBRectangle(0, 0, 480, 40), 0x0b1a2a), 50) << l.title;
    if (!previous.empty()) {
      EXPECT_NE(previous, bar) << "title bar not redrawn for " << l.title;
    }
    previous = bar;
  }
  delete w;
}

TEST_F(RenderTest, ChineseCharactersComeFromTheLanguagesOwnFont) {
  MMSWindow* w = load("share/script/demo_main.xml");
  w->show();
  w->findWidget("demo_title")->setText("録画設定");  // no key: shown as it stands
  MMSTranslator* tr = MMSWindowManager::instance()->getTranslator();
  // EXPECT instead of ASSERT inside the lambda: a failing ASSERT returns without a value, which
  // does not compile in a function that returns one.
  auto bar = [&](int lang) {
    tr->setTargetLang(lang);
    EXPECT_TRUE(gui::testing::wait_idle());
    auto px = fb();
    EXPECT_GT(ink(px, MMSFBRectangle(0, 0, 480, 40), 0x0b1a2a), 50) << lang;
    return std::vector<uint32_t>(px.begin(), px.begin() + 480 * 40);
  };
  // Initialised from left to right, so the language is 1 afterwards and the next bar(3) is a real
  // switch back. Glyphs are cached by language too; without that in the key, Korean would reuse
  // the Japanese bitmaps.
  const auto japanese = bar(3), korean = bar(1);
  EXPECT_NE(japanese, korean) << "the same face drew both";
  EXPECT_EQ(japanese, bar(3));
  delete w;
}

TEST_F(RenderTest, ThemeFoldersAndLanguageCodes) {
  MMSThemeManager* tm = MMSWindowManager::instance()->getThemeManager();
  EXPECT_EQ("default", tm->getThemeName());
  EXPECT_TRUE(tm->setTheme("Korea"));
  EXPECT_EQ("share/themes/Korea/", tm->getThemePath());
  // A refused name must also leave the theme chosen before in force, which the next check
  // confirms.
  for (const char* bad : {"Nowhere", "../script", ""}) EXPECT_FALSE(tm->setTheme(bad)) << bad;
  EXPECT_EQ("Korea", tm->getThemeName());
  struct C {
    int code;
    const char* folder;
  } codes[] = {{1, "Korea"}, {2, "default"}, {3, "Japan"}, {12, "China"}, {16, "Russia"}, {7, "default"}};
  for (const auto& c : codes) EXPECT_EQ(c.folder, MMSTranslator::folderOf(c.code));
}

TEST_F(RenderTest, SurfacesStretchBlitAndServeAsBackground) {
  // A 2x2 RGB16 picture: red, green / blue, white.
  const uint16_t pic[4] = {0xf800, 0x07e0, 0x001f, 0xffff};
  MMSFBSurface scale(480, 272, MMSFB_PF_RGB16);
  // The pitch is in bytes: two pixels of 2 bytes make 4. Each source pixel covers 240x136 of the
  // surface, so (10, 10) is red and (470, 10) green, with full 5 or 6 bit channels widened to
  // 0xff.
  ASSERT_TRUE(scale.stretchBlitBuffer(pic, 4, MMSFB_PF_RGB16, 2, 2));
  EXPECT_EQ(0xffff0000u, scale.getPixel(10, 10));
  EXPECT_EQ(0xff00ff00u, scale.getPixel(470, 10));
  EXPECT_EQ(0xff0000ffu, scale.getPixel(10, 260));
  EXPECT_FALSE(scale.stretchBlitBuffer(pic, 2, MMSFB_PF_RGB16, 2, 2));  // pitch too small
  EXPECT_FALSE(scale.stretchBlitBuffer(nullptr, 4, MMSFB_PF_RGB16, 2, 2));
  auto* view = new MMSFBSurface(480, 272, MMSFB_PF_ARGB);
  MMSFBRectangle src(240, 0, 480, 272);  // the right half, clipped
  // Columns 240 to 719 are asked for but the source ends at 479, so 240 columns arrive and column
  // 300 of the view keeps its 0.
  ASSERT_TRUE(view->blit(&scale, &src, 0, 0));
  EXPECT_EQ(0xff00ff00u, view->getPixel(0, 0));
  EXPECT_EQ(0u, view->getPixel(300, 0));  // nothing was there to copy
  ASSERT_TRUE(scale.resize(960, 544));
  EXPECT_EQ(960, scale.getWidth());
  EXPECT_FALSE(scale.resize(0, 10));

  MMSWindow* w = new MMSWindow("viewer", MMSFBRectangle(0, 0, 480, 272));
  w->setBackground(view);
  delete view;  // the window keeps its own copy
  w->show();
  ASSERT_TRUE(gui::testing::wait_idle());
  const auto px = fb();
  // View column 10 came from column 250 of the scaled picture, so the top shows green and row 260
  // white.
  EXPECT_EQ(0x00ff00u, rgb(px[10 * 480 + 10]));
  EXPECT_EQ(0xffffffu, rgb(px[260 * 480 + 10]));  // the white quarter
  delete w;
}

// Frames redraw only what changed: after each kind of change the
// framebuffer must be exactly what a redraw of the whole screen gives, and
// a change that nobody can see (a hidden window's label) draws nothing.
TEST_F(RenderTest, PartialRedrawsEqualAWholeScreenRedraw) {
  MMSWindow* w = load("share/script/demo_main.xml");
  MMSWindow* p = load("share/script/demo_popup.xml");
  MMSWindow* child = dm_.loadChildDialog("share/script/demo_child.xml", w);
  ASSERT_NE(nullptr, child);
  auto* menu = dynamic_cast<MMSMenuWidget*>(w->findWidget("demo_items"));
  w->show();
  ASSERT_TRUE(gui::testing::wait_idle());
  MMSTranslator* tr = MMSWindowManager::instance()->getTranslator();
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"label text", [&] { w->findWidget("demo_title")->setText("12:34"); }},
      {"button pressed by touch", [&] { gui::testing::inject_touch(100, 220, true); }},
      {"button released", [&] { gui::testing::inject_touch(100, 220, false); }},
      {"popup over the window", [&] { p->show(); }},
      {"label under the popup", [&] { w->findWidget("demo_status")->setText("REC"); }},
      {"popup moved", [&] { p->moveTo(120, 90); }},
      {"label of the moved popup", [&] { p->findWidget("demo_popup_label")->setText("DEMO_OK"); }},
      {"popup hidden", [&] { p->hide(); }},
      {"menu items", [&] { menu->newItem()->findWidget("prefix")->setText("12-03"); }},
      {"item selected", [&] { menu->getItem(0)->setSelected(true); }},
      {"child window shown", [&] { child->show(); }},
      {"button of the child window", [&] { child->findWidget("popup_no")->setPressed(true); }},
      {"widget moved", [&] { w->findWidget("demo_logo")->setGeometry(MMSFBRectangle(400, 56, 64, 64)); }},
      {"widget hidden", [&] { w->findWidget("demo_text")->setVisible(false); }},
      {"child window hidden", [&] { child->hide(); }},
      {"window background", [&] { w->setBgColor(MMSFBColor(0x30, 0x10, 0x10, 0xff)); }},
  };
  for (const auto& st : steps) {
    st.change();
    ASSERT_TRUE(gui::testing::wait_idle()) << st.what;
    const auto partial = fb();
    tr->setTargetLang(tr->getTargetLang());  // marks the whole screen
    ASSERT_TRUE(gui::testing::wait_idle());
    EXPECT_TRUE(partial == fb()) << "after " << st.what;
  }
  p->hide();
  const auto before = fb();
  const unsigned long frames = gui::testing::frames_drawn();
  p->findWidget("demo_popup_label")->setText("hidden");
  ASSERT_TRUE(gui::testing::wait_idle());
  // One frame is tolerated because render_loop counts a pass even when the damage list is empty;
  // the pixels must still be the same.
  EXPECT_LE(gui::testing::frames_drawn(), frames + 1);
  EXPECT_TRUE(before == fb());
  delete p;
  delete w;
}

TEST(RenderInitTest, BadConfigurationIsRefused) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok());
  struct Case {
    const char* what;
    const char* text;
  } cases[] = {
      {"missing", nullptr},
      {"not xml", "<diskorc"},
      {"wrong root", "<config/>"},
      {"bad format", "<diskorc><screen pixelformat=\"YUV\"/></diskorc>"},
      {"bad size", "<diskorc><screen width=\"-1\"/></diskorc>"},
      {"framebuffer too small", "<diskorc><screen width=\"4000\" height=\"4000\"/></diskorc>"},
      {"no framebuffer", "<diskorc><screen framebuffer=\"/dev/fb9\"/></diskorc>"},
  };
  for (const auto& c : cases) {
    const std::string f = b.root() + "/diskorc.xml";
    std::remove(f.c_str());
    // A null text leaves no file at all, which is the "missing" case. The temporary stream closes
    // at the end of the statement, so the text is on disk before mmsInit reads it.
    if (c.text) std::ofstream(f) << c.text;
    EXPECT_FALSE(mmsInit(0, 0, nullptr, f)) << c.what;
    mmsRelease();
  }
}

}  // namespace
