// boardsim card: faults the board's SD card under a running device.
//   boardsim card DIR full on|off     free space 0, writes fail with ENOSPC
//   boardsim card DIR eio on|off      card writes fail with EIO
//   boardsim card DIR stall on|off    card writes and syncs wait (a card
//                                     that stops answering) until it is off
//   boardsim card DIR remove|insert   the card leaves its slot / comes back
//                                     (its block devices and mount go and
//                                     come with it; removal is reported)
//   boardsim card DIR image KIND      the card's block devices of a kind
//   boardsim card DIR format-fails on|off  the formatters fail
//   boardsim card DIR status          the faults in force
// One verb a row of kVerbs; the board's side is board/card.h.
#include <cstdio>
#include <cstring>
#include <string>

#include "board/card.h"
#include "board/card_image.h"
#include "boardsim/commands.h"
#include "devices/report_board.h"

namespace boardsim {
namespace {

// An on|off argument: 1, 0, or -1 when it is neither.
int on_off(int argc, char** argv) {
  if (argc < 1) return -1;
  if (std::strcmp(argv[0], "on") == 0) return 1;
  if (std::strcmp(argv[0], "off") == 0) return 0;
  return -1;
}

int toggle(const std::string& dir, const char* fault, int argc, char** argv, std::string* err) {
  const int on = on_off(argc, argv);
  if (on < 0) return 2;
  return board::card_set_fault(dir, fault, on == 1, err) == 0 ? 0 : 1;
}

int verb_full(const std::string& dir, int argc, char** argv, std::string* err) {
  return toggle(dir, "full", argc, argv, err);
}
int verb_eio(const std::string& dir, int argc, char** argv, std::string* err) {
  return toggle(dir, "eio", argc, argv, err);
}
int verb_stall(const std::string& dir, int argc, char** argv, std::string* err) {
  return toggle(dir, "stall", argc, argv, err);
}
int verb_remove(const std::string& dir, int, char**, std::string* err) {
  if (board::card_remove(dir, err) != 0 || board::card_devices_out(dir, err) != 0) return 1;
  // The report driver tells whoever reads it (nobody: nothing to tell).
  devices::write_report(dir.c_str(), devices::REPORT_MMCREMOVE);
  return 0;
}
int verb_insert(const std::string& dir, int, char**, std::string* err) {
  return board::card_insert(dir, err) == 0 && board::card_devices_in(dir, err) == 0 ? 0 : 1;
}
int verb_image(const std::string& dir, int argc, char** argv, std::string* err) {
  if (argc < 1) {
    std::string kinds;
    for (const auto& k : board::card_image_kinds()) kinds += " " + k;
    *err = "image needs a kind:" + kinds;
    return 1;
  }
  return board::card_make_image(dir, argv[0], err) == 0 ? 0 : 1;
}
int verb_format_fails(const std::string& dir, int argc, char** argv, std::string* err) {
  const int on = on_off(argc, argv);
  if (on < 0) return 2;
  return board::card_set_format_fails(dir, on == 1, err) == 0 ? 0 : 1;
}
int verb_status(const std::string& dir, int, char**, std::string*) {
  const board::CardFaults f = board::card_faults_of(dir);
  std::printf("full %s\neio %s\nstall %s\ncard %s\n", f.full ? "on" : "off", f.eio ? "on" : "off",
              f.stall ? "on" : "off", f.removed ? "out" : "in");
  return 0;
}

struct Verb {
  const char* name;
  int (*fn)(const std::string& dir, int argc, char** argv, std::string* err);  // arguments after the verb
};

const Verb kVerbs[] = {
    {"full", verb_full},
    {"eio", verb_eio},
    {"stall", verb_stall},
    {"remove", verb_remove},
    {"insert", verb_insert},
    {"image", verb_image},
    {"format-fails", verb_format_fails},
    {"status", verb_status},
};

}  // namespace

int card(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = argv[0];
  for (const auto& v : kVerbs) {
    if (std::strcmp(argv[1], v.name) != 0) continue;
    std::string err;
    const int rc = v.fn(dir, argc - 2, argv + 2, &err);
    if (rc == 1) std::fprintf(stderr, "boardsim card: %s\n", err.c_str());
    return rc;
  }
  return 2;
}

}  // namespace boardsim
