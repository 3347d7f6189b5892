// boardsim: lays out and runs the simulated board, and drives its peers.
//   boardsim layout DIR [--card-size SIZE]
//                              lay out a fresh board root in DIR (a card
//                              of SIZE, default 32G)
//   boardsim run DIR           start the device on the board in DIR
// Each further command lives in its own file and is listed in kCommands.
#include <cstdio>
#include <cstring>
#include <string>

#include "board/card_size.h"
#include "board/layout.h"
#include "boardsim/commands.h"

namespace {

// Here argv[0] is DIR, as main has removed the program and command names. Returning 2 makes main
// print the usage; 1 reports a failure of the layout itself, after its message.
int cmd_layout(int argc, char** argv) {
  if (argc != 1 && !(argc == 3 && std::strcmp(argv[1], "--card-size") == 0)) return 2;
  // Zero means that no size was given and the layout's own default stands. It can serve as the
  // mark because the parser also returns 0 for a size it rejects.
  uint64_t card = 0;
  if (argc == 3 && (card = board::parse_card_size(argv[2])) == 0) {
    std::fprintf(stderr, "boardsim layout: bad card size \"%s\" (for example 2G, 512M)\n", argv[2]);
    return 2;
  }
  std::string err;
  if (board::layout(argv[0], "", &err) != 0) {
    std::fprintf(stderr, "boardsim layout: %s\n", err.c_str());
    return 1;
  }
  if (card != 0) {
    // The card is resized after the layout has succeeded. The result is the size really set: 0 is
    // a failure, and a smaller one than asked for is only a warning, so the command still
    // succeeds.
    const uint64_t set = board::set_card_size(argv[0], card, &err);
    if (set == 0) {
      std::fprintf(stderr, "boardsim layout: %s\n", err.c_str());
      return 1;
    }
    if (set < card)
      std::fprintf(stderr, "boardsim layout: card size cut to %llu bytes: this machine's free space less 1 GiB\n",
                   static_cast<unsigned long long>(set));
  }
  // Reads the size back from the board instead of printing the request, so a default or a cut size
  // shows correctly. The shift turns bytes into MiB: 32 GiB prints as 32768.
  std::printf("board laid out in %s, card of %llu MiB\n", argv[0],
              static_cast<unsigned long long>(board::card_size_of(argv[0]) >> 20));
  return 0;
}

int cmd_run(int argc, char** argv) {
  if (argc < 1) return 2;
  // DIR is passed separately and the options after it are handed on unparsed.
  return boardsim::run_device(argv[0], argc - 1, argv + 1);
}

struct Command {
  const char* name;
  const char* usage;
  int (*fn)(int argc, char** argv);  // arguments after the command name
};

// Both the dispatch in main and the usage text come from this table, so a new command needs only a
// row here. The usage strings are plain text and must be kept in step with what each handler
// accepts.
const Command kCommands[] = {
    {"layout", "DIR [--card-size SIZE]", cmd_layout},
    {"run", "DIR [--engine-only] [--factory] [--no-gps | --gps-from SECOND] [--for SECONDS]", cmd_run},
    {"gsensor", "DIR rest [SECONDS] | DIR impact STRENGTH [x|y|z]", boardsim::gsensor},
    {"micom", "DIR serve | acc on|off | ext-power on|off | volt V | temp T | key power|event | silent|bad-checksum|split [on|off] | state",
     boardsim::micom},
    {"screenshot", "DIR OUT.png", boardsim::screenshot},
    {"touch", "DIR X Y [press|release|tap]", boardsim::touch},
    {"report", "DIR rcam-insert|rcam-remove|fcam-motion|mmc-remove|gps-conn|gps-disconn|uart-oe|value N",
     boardsim::report},
    {"isp", "DIR registers | writes | defects | confirm on|off | sddr follows|stuck | scan-ms MS|never", boardsim::isp},
    {"card", "DIR full on|off | DIR eio on|off | DIR stall on|off | DIR remove | DIR insert | DIR image KIND | DIR format-fails on|off | "
     "DIR status", boardsim::card},
    {"isp-port", "DIR serve | state | silent|no-first|no-second|end-second|no-end|split on|off | silent-headers N | "
     "hangup-after N", boardsim::isp_port},
    {"gps", "DIR play FILE [--loop] | DIR drive [--from SECOND] | DIR fix LAT LON SPEED_KMH | DIR silent | DIR garbage", boardsim::gps},
    {"motion", "DIR front|rear|still", boardsim::motion},
    {"lane", "DIR centre|drift left|drift right|none|curve left|curve right", boardsim::lane},
};

int usage() {
  for (const auto& c : kCommands) std::fprintf(stderr, "usage: boardsim %s %s\n", c.name, c.usage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  for (const auto& c : kCommands) {
    if (std::strcmp(argv[1], c.name) == 0) {
      // For "boardsim touch DIR 10 20" the handler gets argc 3 and argv[0] is DIR.
      int rc = c.fn(argc - 2, argv + 2);
      // Status 2 is reserved for bad arguments: a handler returning it gets the usage of all
      // commands printed, while other values become the exit status unchanged.
      return rc == 2 ? usage() : rc;
    }
  }
  return usage();
}
