// The display side of the hardware layer: LCD, overlay, composite output and
// the multiplexer's display path (source, layout, mode, output, rotation).
#pragma once

#include <cstdint>

namespace fenwix {

void hal_display_select_source(int source);
void hal_display_set_fps(int fps);
void hal_display_set_layout(int large, int mode);
void hal_display_set_window();
void hal_display_clear_window();
void hal_display_set_mode(int mode);
void hal_display_set_output(int on);
void hal_display_set_rotation(int r);
void hal_display_set_cvbs_size(int pal);
void hal_display_set_lcd_size(int w, int h);
void hal_display_read_lcd();
void hal_display_vsync(int on);
int hal_display_cvbs_init(int pal);
int hal_display_cvbs_end();
int hal_display_alphablend_set_colorkey(uint32_t r, uint32_t g, uint32_t b);
int hal_display_alphablend_set_onoff(int on);
int hal_display_alphablend_set_level(int level);
void hal_display_forget();

}  // namespace fenwix
