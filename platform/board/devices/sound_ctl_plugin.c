/* The board's sound codec controls as an ALSA external control ("type
 * boardsnd"): one integer element "ADC PCM Capture Volume" (0..127, one
 * channel), which the simple mixer shows as "ADC PCM" with a capture volume.
 * The value lives in the file named by "state" (decimal text), so it outlives
 * the mixer handle, which the engine opens and closes on every change, and a
 * test can read the gain that was set.
 *
 * "adc_pcm false" leaves the element out, as on a codec that has no such
 * control.
 *
 * Configuration:
 *   ctl.!default { type boardsnd  state "/abs/adc_pcm" }
 *   ctl_type.boardsnd { lib "/abs/libasound_module_ctl_boardsnd.so" }
 */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "board/sound.h"

static const char kAdcName[] = "ADC PCM Capture Volume";

typedef struct {
  snd_ctl_ext_t ext;
  char* state_path;
  int count; /* elements offered: 1, or 0 for a codec without the gain */
} board_ctl_t;

/* Until something sets it the codec is at full gain (the microphone is on). */
static long read_state(const board_ctl_t* c) {
  long v = BOARD_SOUND_ADC_PCM_MAX;
  FILE* f = fopen(c->state_path, "r");
  if (f != NULL) {
    if (fscanf(f, "%ld", &v) != 1) v = BOARD_SOUND_ADC_PCM_MAX;
    fclose(f);
  }
  if (v < 0) v = 0;
  if (v > BOARD_SOUND_ADC_PCM_MAX) v = BOARD_SOUND_ADC_PCM_MAX;
  return v;
}

static int write_state(const board_ctl_t* c, long v) {
  /* Write a new file and rename it over the old one: a reader never sees a
   * half-written value. */
  size_t n = strlen(c->state_path) + 8;
  char* tmp = malloc(n);
  if (tmp == NULL) return -ENOMEM;
  snprintf(tmp, n, "%s.new", c->state_path);
  FILE* f = fopen(tmp, "w");
  if (f == NULL) {
    free(tmp);
    return -errno;
  }
  int ok = fprintf(f, "%ld\n", v) > 0;
  ok = (fclose(f) == 0) && ok;
  if (!ok || rename(tmp, c->state_path) != 0) {
    unlink(tmp);
    free(tmp);
    return -EIO;
  }
  free(tmp);
  return 0;
}

static int board_elem_count(snd_ctl_ext_t* ext) {
  board_ctl_t* c = ext->private_data;
  return c->count;
}

static int board_elem_list(snd_ctl_ext_t* ext, unsigned int offset, snd_ctl_elem_id_t* id) {
  (void)ext;
  if (offset != 0) return -EINVAL;
  snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
  snd_ctl_elem_id_set_name(id, kAdcName);
  snd_ctl_elem_id_set_index(id, 0);
  return 0;
}

static snd_ctl_ext_key_t board_find_elem(snd_ctl_ext_t* ext, const snd_ctl_elem_id_t* id) {
  board_ctl_t* c = ext->private_data;
  if (c->count == 0) return SND_CTL_EXT_KEY_NOT_FOUND;
  unsigned numid = snd_ctl_elem_id_get_numid(id);
  if (numid == 1) return 0;
  if (snd_ctl_elem_id_get_interface(id) == SND_CTL_ELEM_IFACE_MIXER &&
      strcmp(snd_ctl_elem_id_get_name(id), kAdcName) == 0 && snd_ctl_elem_id_get_index(id) == 0)
    return 0;
  return SND_CTL_EXT_KEY_NOT_FOUND;
}

static int board_get_attribute(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, int* type, unsigned int* acc,
                               unsigned int* count) {
  (void)ext;
  if (key != 0) return -EINVAL;
  *type = SND_CTL_ELEM_TYPE_INTEGER;
  *acc = SND_CTL_EXT_ACCESS_READWRITE;
  *count = 1;
  return 0;
}

static int board_get_integer_info(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* imin, long* imax,
                                  long* istep) {
  (void)ext;
  if (key != 0) return -EINVAL;
  *imin = 0;
  *imax = BOARD_SOUND_ADC_PCM_MAX;
  *istep = 1;
  return 0;
}

static int board_read_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
  board_ctl_t* c = ext->private_data;
  if (key != 0) return -EINVAL;
  value[0] = read_state(c);
  return 0;
}

static int board_write_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
  board_ctl_t* c = ext->private_data;
  if (key != 0) return -EINVAL;
  long v = value[0];
  if (v < 0 || v > BOARD_SOUND_ADC_PCM_MAX) return -EINVAL;
  long old = read_state(c);
  int err = write_state(c, v);
  if (err < 0) return err;
  return old != v; /* 1: changed */
}

static int board_read_event(snd_ctl_ext_t* ext, snd_ctl_elem_id_t* id, unsigned int* event_mask) {
  (void)ext;
  (void)id;
  (void)event_mask;
  return -EAGAIN;
}

static void board_close(snd_ctl_ext_t* ext) {
  board_ctl_t* c = ext->private_data;
  free(c->state_path);
  free(c);
}

static const snd_ctl_ext_callback_t board_ctl_callbacks = {
    .close = board_close,
    .elem_count = board_elem_count,
    .elem_list = board_elem_list,
    .find_elem = board_find_elem,
    .get_attribute = board_get_attribute,
    .get_integer_info = board_get_integer_info,
    .read_integer = board_read_integer,
    .write_integer = board_write_integer,
    .read_event = board_read_event,
};

SND_CTL_PLUGIN_DEFINE_FUNC(boardsnd) {
  (void)root;
  const char* state = NULL;
  int adc = 1;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    if (strcmp(id, "state") == 0) {
      if (snd_config_get_string(n, &state) < 0) return -EINVAL;
      continue;
    }
    if (strcmp(id, "adc_pcm") == 0) {
      if ((adc = snd_config_get_bool(n)) < 0) return -EINVAL;
      continue;
    }
    SNDERR("boardsnd: unknown field %s", id);
    return -EINVAL;
  }
  if (state == NULL) {
    SNDERR("boardsnd: no state file");
    return -EINVAL;
  }
  board_ctl_t* c = calloc(1, sizeof *c);
  if (c == NULL) return -ENOMEM;
  c->state_path = strdup(state);
  if (c->state_path == NULL) {
    free(c);
    return -ENOMEM;
  }
  c->count = adc ? 1 : 0;
  c->ext.version = SND_CTL_EXT_VERSION;
  c->ext.card_idx = 0;
  snprintf(c->ext.id, sizeof c->ext.id, "tcc");
  snprintf(c->ext.driver, sizeof c->ext.driver, "boardsnd");
  snprintf(c->ext.name, sizeof c->ext.name, "board codec");
  snprintf(c->ext.longname, sizeof c->ext.longname, "simulated board sound codec");
  snprintf(c->ext.mixername, sizeof c->ext.mixername, "board codec mixer");
  c->ext.poll_fd = -1;
  c->ext.callback = &board_ctl_callbacks;
  c->ext.private_data = c;
  int err = snd_ctl_ext_create(&c->ext, name, mode);
  if (err < 0) {
    free(c->state_path);
    free(c);
    return err;
  }
  *handlep = c->ext.handle;
  return 0;
}

SND_CTL_PLUGIN_SYMBOL(boardsnd);
