// The JPEG loader on real JPEGs made by ImageMagick (judged against
// ImageMagick's own decoding), over HTTP from the loopback address, and on
// broken input: truncated, oversized headers and a mutation run (run under
// ASan in the sanitizer build).
#include "JpegLoader.h"

#include <cstdlib>
#include <cstring>
#include <random>

#include "board/testing.h"
#include "testing/testing.h"

using cockpit::testing::readHostFile;
using cockpit::testing::runHostTool;
using cockpit::testing::writeHostFile;

namespace {

constexpr const char* kConvert = "/usr/bin/convert";

// Most tests here follow one path: make creates a JPEG and returns its logical path, load runs the
// loader on it, and reference_rgb with rgb16 gives the expected pixels. Logical paths go to the
// loader, while the host tools get the result of at().
class JpegTest : public cockpit::testing::BoardTest {
 protected:
  // A JPEG made by ImageMagick under the card; its logical path.
  std::string make(const std::string& name, const std::vector<std::string>& convertArgs) {
    std::vector<std::string> argv{kConvert};
    argv.insert(argv.end(), convertArgs.begin(), convertArgs.end());
    argv.push_back(at("/mnt/SD0/" + name));
    EXPECT_EQ(runHostTool(argv), 0);
    return "/mnt/SD0/" + name;
  }
  // ImageMagick's decoding as 8-bit RGB.
  std::string reference_rgb(const std::string& logical) {
    std::string out;
    EXPECT_EQ(runHostTool({kConvert, at(logical), "-depth", "8", "rgb:-"}, &out), 0);
    return out;
  }
  // Repeats the arithmetic of argbToRgb16 with alpha fixed at 255, so expected pixels carry the
  // same alpha / 256 scale. A change to the conversion's scale or rounding has to be made here as
  // well.
  static uint16_t rgb16(uint8_t r, uint8_t g, uint8_t b) {
    const uint32_t v = 0xFF000000u | r << 16 | g << 8 | b, a = v >> 24;
    return static_cast<uint16_t>(((a * (v & 0xF80000)) >> 27) << 11 | ((a * (v & 0xFC00)) >> 18) << 5 |
                                 ((a * (v & 0xF8)) >> 11));
  }
  struct Image {
    int ok = 0;
    std::vector<uint16_t> px;
    int w = 0, h = 0, pitch = 0, size = 0;
    // Starts true so that a test can see the loader set it to false.
    bool alpha = true;
  };
  static Image load(const std::string& name) {
    Image im;
    // A non-null start value, never dereferenced, so that the check below proves that a failed
    // load sets the pointer to null.
    void* buf = reinterpret_cast<void*>(1);
    im.ok = loadJpegImage(name.c_str(), &buf, &im.w, &im.h, &im.pitch, &im.size, &im.alpha);
    if (im.ok) {
      // size is in bytes and a pixel takes two, hence the half. The pixels are copied out so that
      // the loader's buffer can be freed here.
      im.px.assign(static_cast<uint16_t*>(buf), static_cast<uint16_t*>(buf) + im.size / 2);
      std::free(buf);
    } else {
      EXPECT_EQ(buf, nullptr);
    }
    return im;
  }
};

TEST_F(JpegTest, ConversionKeepsTheAlphaOver256Scale) {
  // Has to come from malloc, since argbToRgb16 frees its input.
  void* buf = std::malloc(16);
  const uint32_t px[4] = {0xFFFFFFFF, 0xFF000000, 0xFF808080, 0x80FFFFFF};
  std::memcpy(buf, px, 16);
  int pitch = 8, size = 16;
  ASSERT_EQ(argbToRgb16(&buf, 2, 2, &pitch, &size), 1);
  EXPECT_EQ(pitch, 4);
  EXPECT_EQ(size, 8);
  const auto* o = static_cast<uint16_t*>(buf);
  EXPECT_EQ(o[0], 0xF7DE);  // red 30, green 62, blue 30
  EXPECT_EQ(o[1], 0x0000);
  // Opaque mid grey: 255 * 128 / 2048 is 15 for red and blue, 255 * 128 / 1024 is 31 for green,
  // both rounded down.
  EXPECT_EQ(o[2], (15 << 11) | (31 << 5) | 15);
  // White at alpha 0x80 lands on the same value: 128 * 248 / 2048 is 15 and 128 * 252 / 1024 is
  // 31.
  EXPECT_EQ(o[3], (15 << 11) | (31 << 5) | 15);
  std::free(buf);
}

TEST_F(JpegTest, RealJpegsOfSeveralSizesGiveTheirPixels) {
  struct Case {
    int w, h;
    const char* pattern;
  } cases[] = {{1, 1, "gradient:red-blue"},
               {17, 9, "gradient:yellow-navy"},
               {640, 480, "plasma:fractal"},
               {1920, 1080, "gradient:white-black"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
    // The fixed seed keeps the plasma pattern the same from run to run.
    const std::string f = make(size + ".jpg", {"-seed", "7", "-size", size, c.pattern, "-quality", "90"});
    const Image im = load(f);
    ASSERT_EQ(im.ok, 1);
    EXPECT_EQ(im.w, c.w);
    EXPECT_EQ(im.h, c.h);
    EXPECT_EQ(im.pitch, c.w * 2);
    EXPECT_EQ(im.size, c.w * c.h * 2);
    EXPECT_FALSE(im.alpha);
    const std::string ref = reference_rgb(f);
    ASSERT_EQ(ref.size(), static_cast<size_t>(c.w * c.h * 3));
    // Mismatches are counted and checked once, so a bad image gives one failure rather than one
    // for each pixel. No tolerance is allowed: both decoders must agree after the reduction to 16
    // bits.
    size_t differ = 0;
    for (size_t i = 0; i < im.px.size(); ++i) {
      const auto* p = reinterpret_cast<const uint8_t*>(ref.data() + i * 3);
      differ += im.px[i] != rgb16(p[0], p[1], p[2]);
    }
    EXPECT_EQ(differ, 0u);
  }
}

TEST_F(JpegTest, WhiteFullHdIsF7DEEverywhere) {
  const std::string f = make("white.jpg", {"-size", "1920x1080", "xc:white", "-quality", "90"});
  const Image im = load(f);
  ASSERT_EQ(im.ok, 1);
  EXPECT_EQ(im.pitch, 3840);
  // 1920 * 1080 * 2 bytes.
  EXPECT_EQ(im.size, 4147200);
  size_t other = 0;
  for (uint16_t v : im.px) other += v != 0xF7DE;
  EXPECT_EQ(other, 0u);
}

// The file holds a single component, so this covers the request for RGB output in decode, without
// which the check for three components would refuse it. The image is one flat colour, and only its
// first pixel is compared.
TEST_F(JpegTest, GreyJpegIsShownInGrey) {
  const std::string f = make("grey.jpg", {"-size", "8x8", "xc:gray50", "-colorspace", "Gray", "-quality", "95"});
  const Image im = load(f);
  ASSERT_EQ(im.ok, 1);
  const std::string ref = reference_rgb(f);
  EXPECT_EQ(im.px[0], rgb16(static_cast<uint8_t>(ref[0]), static_cast<uint8_t>(ref[1]), static_cast<uint8_t>(ref[2])));
}

TEST_F(JpegTest, UrlInAnyCaseIsFetched) {
  const std::string f = make("net.jpg", {"-size", "33x21", "gradient:green-red", "-quality", "90"});
  const std::string bytes = readHostFile(at(f));
  // Serves the same bytes as the file on the card, so the disk and URL routes must give equal
  // pixels; other paths get a 404 with an empty body.
  board::testing::LoopbackHttpServer server([&](const std::string& path) {
    return path == "/net.jpg" ? board::testing::LoopbackHttpServer::ok_response(bytes)
                              : std::string("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  ASSERT_TRUE(server.ok());
  const Image local = load(f);
  const Image lower = load(server.url("/net.jpg"));
  ASSERT_EQ(lower.ok, 1);
  EXPECT_EQ(lower.px, local.px);
  std::string upper = server.url("/net.jpg");
  // Replaces just the four letters of the scheme, leaving host, port and path as they were.
  upper.replace(0, 4, "HtTp");
  EXPECT_EQ(load(upper).ok, 1);
  EXPECT_EQ(load(server.url("/none.jpg")).ok, 0);
}

TEST_F(JpegTest, BrokenInputFailsCleanly) {
  EXPECT_EQ(load("/mnt/SD0/missing.jpg").ok, 0);
  const std::string f = make("t.jpg", {"-size", "64x48", "plasma:", "-quality", "90"});
  const std::string bytes = readHostFile(at(f));
  // Half the file runs out of data before the image is complete. libjpeg reports that as a
  // warning, which jpegMessage turns into a failure; the captured stderr shows that this was the
  // reason.
  ASSERT_TRUE(writeHostFile(at("/mnt/SD0/trunc.jpg"), bytes.substr(0, bytes.size() / 2)));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load("/mnt/SD0/trunc.jpg").ok, 0);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("Premature end of JPEG file"), std::string::npos) << said;
  ASSERT_TRUE(writeHostFile(at("/mnt/SD0/head.jpg"), bytes.substr(0, 100)));
  EXPECT_EQ(load("/mnt/SD0/head.jpg").ok, 0);
  // Has no JPEG start marker, so the failure comes from reading the header.
  ASSERT_TRUE(writeHostFile(at("/mnt/SD0/text.jpg"), "not a jpeg at all"));
  EXPECT_EQ(load("/mnt/SD0/text.jpg").ok, 0);

  // A frame header claiming 65500 x 65500 pixels: refused before any
  // allocation of its size.
  std::string big = bytes;
  // Finds the baseline frame marker. After its two bytes come a two-byte length and one byte of
  // precision, so height is at offsets 5 and 6 and width at 7 and 8, high byte first.
  const size_t sof = big.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  big[sof + 5] = big[sof + 7] = '\xFF';
  // 0xFFDC is 65500, the largest side libjpeg itself accepts, so the refusal falls to the loader's
  // own limit: about 4.29 billion pixels against 67,108,864.
  big[sof + 6] = big[sof + 8] = '\xDC';
  ASSERT_TRUE(writeHostFile(at("/mnt/SD0/big.jpg"), big));
  EXPECT_EQ(load("/mnt/SD0/big.jpg").ok, 0);
}

// Mutations of a real JPEG (bit flips, overwritten bytes, cuts, repeats):
// every load ends with 0 or a whole image, under ASan in that build.
TEST_F(JpegTest, MutationRunNeverCrashes) {
  const std::string f = make("seed.jpg", {"-size", "40x30", "plasma:", "-quality", "75"});
  const std::string seed = readHostFile(at(f));
  // A fixed seed gives the same mutations in each run, so a failure can be repeated.
  std::mt19937 rng(20261226);
  int loaded = 0;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 1500; ++i) {
    std::string m = seed;
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // The modulo needs a non-empty string, which is why the cut below keeps at least one byte.
      // Inside this block the name hides the fixture's at().
      const size_t at = rng() % m.size();
      switch (rng() % 4) {
        case 0: m[at] = static_cast<char>(m[at] ^ (1 << (rng() % 8))); break;
        case 1: m[at] = static_cast<char>(rng()); break;
        case 2: m.resize(std::max<size_t>(1, at)); break;
        // Repeats up to 63 bytes in place; substr shortens the piece near the end of the string.
        case 3: m.insert(at, m.substr(at, rng() % 64)); break;
      }
    }
    ASSERT_TRUE(writeHostFile(at("/mnt/SD0/m.jpg"), m));
    const Image im = load("/mnt/SD0/m.jpg");
    if (im.ok) {
      ++loaded;
      // A mutated header may change the dimensions, so the pixel count is held against the
      // reported size, not against 40 x 30.
      ASSERT_EQ(im.px.size(), static_cast<size_t>(im.w) * static_cast<size_t>(im.h));
    }
  }
  ::testing::internal::GetCapturedStderr();
  // At least one mutant must still decode, or the run would have exercised nothing but refusals.
  EXPECT_GT(loaded, 0);
}

}  // namespace
