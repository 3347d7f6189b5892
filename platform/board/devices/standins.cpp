// The board registers its own stand-ins: before main, in every program that
// links the board's devices, as a board's kernel offers its drivers to every
// process. A program then opens a device by its path alone. The library's
// link interface names board_standins_anchor as undefined, so the linker
// keeps this file out of the static archive although nothing calls into it.
#include "devices/isp_board.h"
#include "devices/report_board.h"
#include "devices/video_board.h"

extern "C" void board_standins_anchor() {}

namespace devices {
namespace {

struct Registrar {
  Registrar() {
#ifdef BOARD_SIM
    register_video_devices();  // cameras, encoder, multiplexer and the display's
    register_isp_device();
    register_report_device();
#endif
  }
};
const Registrar g_registrar;

}  // namespace
}  // namespace devices
