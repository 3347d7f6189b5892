// The board's sound card: a self-contained ALSA configuration under the board
// root that names the board's codec plugins by their full paths ("plug:tcc"
// for both directions, "default" for the controls), and the folder where the
// codec keeps what it plays and the gain it was given.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "board/layout_steps.h"
#include "board/sound.h"

namespace board {
namespace {

namespace fs = std::filesystem;

// A configuration string literal.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The plugins are built next to the stand-in program that the layout linked
// the device's outside programs to.
std::string plugin_dir(const fs::path& root) {
  std::error_code ec;
  fs::path stub = fs::read_symlink(root / "usr/bin/aplay", ec);
  if (!ec && stub.is_absolute()) return stub.parent_path().string();
#ifdef DASHCAM_BIN_DIR
  return DASHCAM_BIN_DIR;
#else
  return ".";
#endif
}

}  // namespace

std::string sound_config_text(const std::string& root, const std::string& plugins) {
  const std::string pcm_lib = plugins + "/libasound_module_pcm_boardsnd.so";
  const std::string ctl_lib = plugins + "/libasound_module_ctl_boardsnd.so";
  const std::string card = "{\n  type boardsnd\n  state " + quoted(root + BOARD_SOUND_ADC_PCM) + "\n}\n";
  return "# The simulated board's sound card, written by the board layout. It\n"
         "# replaces alsa.conf (ALSA_CONFIG_PATH) and names nothing of this machine.\n"
         "pcm_type.boardsnd { lib " + quoted(pcm_lib) + " }\n"
         "ctl_type.boardsnd { lib " + quoted(ctl_lib) + " }\n"
         "pcm.tcc {\n  type boardsnd\n  speaker " + quoted(root + BOARD_SOUND_SPEAKER_WAV) +
         "\n  microphone " + quoted(root + BOARD_SOUND_MICROPHONE) +
         "\n  gain " + quoted(root + BOARD_SOUND_ADC_PCM) +
         "\n  mixer " + quoted(root + BOARD_SOUND_MIXER_DIR) + "\n}\n"
         "pcm.plug {\n  @args [ SLAVE ]\n  @args.SLAVE { type string }\n  type plug\n  slave.pcm $SLAVE\n}\n"
         "pcm.!default { type plug slave.pcm \"tcc\" }\n"
         "ctl.!default " + card + "ctl.tcc " + card;
}

int layout_sound(const std::string& root_in, std::string* err) {
  const fs::path root(root_in);
  std::error_code ec;
  fs::create_directories(root / (BOARD_SOUND_MIXER_DIR + 1), ec);
  if (ec) {
    *err = "cannot create the sound folder: " + ec.message();
    return -1;
  }
  const fs::path conf = root / (BOARD_SOUND_ALSA_CONF + 1);
  fs::create_directories(conf.parent_path(), ec);
  std::ofstream f(conf, std::ios::binary | std::ios::trunc);
  f << sound_config_text(root.string(), plugin_dir(root));
  f.close();
  if (!f) {
    *err = "cannot write " + conf.string() + ": " + std::strerror(errno);
    return -1;
  }
  return 0;
}

}  // namespace board
