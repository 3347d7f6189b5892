// mkupdate: writes a test update onto a board's card (never real firmware).
//
//   mkupdate DIR [--isp KEYWORD[=NAME]]... [--size N] [--seed S]
//                [--no-isp] [--no-system] [--no-marker]
//                [--omit fs|loader|os] [--bad fs|loader|os:corrupt|short|model|target]
//
// Without options: ISP_FW_V2.100.bin and ISP_REGN_V1.023.bin for the image
// processor, the marker UPDATE7300.VONK and the three system images
// FS7300.VONK (nand1), LOADER7300.VONK (bootloader) and OS7300.VONK (mtd) in
// the project's image format (common/update_image.h). --isp KEYWORD adds a
// file of that type (FW, REGN, REGF, MENUT, ICON, LOGO, FONT, MCU0, MCU1, or
// NONE for one without a keyword), named ISP_<KEYWORD>.bin or NAME. The
// contents are generated from the seed and the file's name, so a test can
// make them again. --bad spoils one image: its contents (the CRC fails),
// cut short, another model, another target. Prints each file written.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "board/node.h"
#include "board/paths.h"
#include "common/update_image.h"

namespace {

std::string contents(const std::string& name, size_t size, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char c : name) x = (x ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

int usage() {
  std::fprintf(stderr,
               "usage: mkupdate DIR [--isp KEYWORD[=NAME]]... [--size N] [--seed S] [--no-isp] [--no-system]\n"
               "                [--no-marker] [--omit fs|loader|os] [--bad fs|loader|os:corrupt|short|model|target]\n");
  return 2;
}

bool put(const std::string& logical, const std::string& bytes) {
  if (board::write_node(logical, bytes) != 0) {
    std::fprintf(stderr, "mkupdate: cannot write %s\n", logical.c_str());
    return false;
  }
  std::printf("%s %zu\n", logical.c_str(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  struct stat st{};
  const std::string dir = argv[1];
  if (::stat((dir + "/board").c_str(), &st) != 0) {
    std::fprintf(stderr, "mkupdate: no board in %s\n", argv[1]);
    return 1;
  }
  char abs[4096];
  if (!::realpath(dir.c_str(), abs)) return 1;
  ::setenv("BOARD_ROOT", abs, 1);
  std::vector<std::pair<std::string, std::string>> isp;  // keyword, name
  bool defaultIsp = true, system = true, marker = true;
  size_t size = 2048;
  uint64_t seed = 1;
  std::map<std::string, std::string> bad;
  std::map<std::string, bool> omit;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--isp" && more) {
      const std::string v = argv[++i];
      const size_t eq = v.find('=');
      const std::string kw = v.substr(0, eq);
      isp.push_back({kw, eq == std::string::npos ? "ISP_" + kw + ".bin" : v.substr(eq + 1)});
      defaultIsp = false;
    } else if (a == "--size" && more) {
      size = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--seed" && more) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--no-isp") {
      defaultIsp = false;
    } else if (a == "--no-system") {
      system = false;
    } else if (a == "--no-marker") {
      marker = false;
    } else if (a == "--omit" && more) {
      omit[argv[++i]] = true;
    } else if (a == "--bad" && more) {
      const std::string v = argv[++i];
      const size_t c = v.find(':');
      if (c == std::string::npos) return usage();
      bad[v.substr(0, c)] = v.substr(c + 1);
    } else {
      return usage();
    }
  }
  if (defaultIsp) isp = {{"FW", "ISP_FW_V2.100.bin"}, {"REGN", "ISP_REGN_V1.023.bin"}};
  for (const auto& [kw, name] : isp) {
    if (name.find('/') != std::string::npos) return usage();
    if (!put("/mnt/SD0/" + name, contents(name, size, seed))) return 1;
  }
  if (system) {
    struct Part {
      const char* key;
      const char* file;
      const char* target;
    };
    for (const Part& p : {Part{"fs", "FS7300.VONK", "nand1"}, Part{"loader", "LOADER7300.VONK", "bootloader"},
                          Part{"os", "OS7300.VONK", "mtd"}}) {
      if (omit.count(p.key)) continue;
      const std::string body = contents(p.file, size * 4, seed);
      const std::string how = bad.count(p.key) ? bad[p.key] : "";
      std::string img = dashcam::make_update_image(how == "model" ? "QTR-9999" : dashcam::kImageModel,
                                                   how == "target" ? "recovery" : p.target, body);
      if (how == "corrupt") img[dashcam::kImageHeaderSize + body.size() / 2] ^= 0x40;
      else if (how == "short") img.resize(img.size() - 100);
      else if (!how.empty() && how != "model" && how != "target") return usage();
      if (!put(std::string("/mnt/SD0/") + p.file, img)) return 1;
    }
  }
  if (marker && !put("/mnt/SD0/UPDATE7300.VONK", "update\n")) return 1;
  return 0;
}
