/* The board's sound codec as an ALSA external PCM ("type boardsnd").
 *
 * ALSA's own null and file devices do not keep time, so this plugin stands in
 * for the codec: a timerfd paces both directions at the negotiated rate, so
 * one second of sound takes one second, and an application that falls behind
 * gets a real overrun or underrun (-EPIPE) that snd_pcm_recover handles.
 *
 * Capture delivers the microphone: the samples of the file named by
 * "microphone" (raw S16_LE, or a WAV file whose first channel is used) when it
 * exists at prepare time, looped; otherwise the board's test signal, a ramp
 * that climbs by BOARD_SOUND_RAMP_STEP per frame (wrapping at 16 bits). The
 * sample of a frame depends only on the time it was captured, counted from the
 * first start of this handle, so sound lost to an overrun leaves a gap of the
 * right length instead of shifting what follows.
 *
 * Playback appends every frame the application writes to the WAV file named
 * by "speaker" (created with a header for the negotiated format, header sizes
 * kept current after each write), so a test can compare what was played.
 *
 * While the "ADC PCM" gain (the file named by "gain", kept by the control
 * plugin) is 0 the microphone is muted and capture gives silence; any other
 * gain passes the signal unchanged, so tests can compare it exactly.
 *
 * The codec's numbered controls, kept by the amixer stand-in in the folder
 * named by "mixer" (BOARD_SOUND_MIXER_DIR), act as on the device: the output
 * volume scales what is played, either output switch off silences it, and
 * either microphone switch off mutes capture.
 *
 * Configuration:
 *   pcm.tcc { type boardsnd  speaker "/abs/speaker.wav"  microphone "/abs/mic.raw"
 *             gain "/abs/adc_pcm"  mixer "/abs/mixer" }
 *   pcm_type.boardsnd { lib "/abs/libasound_module_pcm_boardsnd.so" }
 */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "board/sound.h"

typedef struct {
  snd_pcm_ioplug_t io;
  char* speaker_path;
  char* mic_path;
  char* gain_path;       /* the "ADC PCM" state: gain 0 mutes the microphone */
  char* mixer_dir;       /* the numbered controls, one file each */
  int16_t* scaled;       /* playback samples after the output volume */
  size_t scaled_len;
  int out_fd;
  uint32_t out_data_bytes;
  int16_t* mic;          /* loaded microphone file, one channel */
  size_t mic_frames;
  snd_pcm_uframes_t avail_min;
  /* Pacing, from the last start. */
  uint64_t start_ns;
  snd_pcm_uframes_t hw_at_start;   /* ioplug's hw_ptr at start */
  snd_pcm_uframes_t appl_at_start; /* ioplug's appl_ptr at start */
  /* Capture clock: frames since the first start of this handle. */
  int have_epoch;
  uint64_t epoch_ns;
  uint64_t sig_at_start; /* capture frame index of the frame at appl_at_start */
} board_pcm_t;

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static uint64_t frames_since(const board_pcm_t* p, uint64_t since_ns) {
  uint64_t t = now_ns();
  if (t <= since_ns) return 0;
  return (t - since_ns) * p->io.rate / 1000000000ull;
}

static void arm_timer(board_pcm_t* p, int on) {
  struct itimerspec its;
  memset(&its, 0, sizeof its);
  if (on && p->io.rate > 0) {
    /* Tick a few times per period so a waiter wakes soon after avail_min. */
    uint64_t period_ns = (uint64_t)p->io.period_size * 1000000000ull / p->io.rate;
    uint64_t tick = period_ns / 4;
    if (tick < 2000000ull) tick = 2000000ull;
    if (tick > 20000000ull) tick = 20000000ull;
    its.it_interval.tv_sec = (time_t)(tick / 1000000000ull);
    its.it_interval.tv_nsec = (long)(tick % 1000000000ull);
    its.it_value = its.it_interval;
  }
  timerfd_settime(p->io.poll_fd, 0, &its, NULL);
}

/* Frames the hardware has taken (playback) or produced (capture) since the
 * last start, and whether the application fell behind. */
static snd_pcm_sframes_t hw_position(board_pcm_t* p, int* xrun) {
  snd_pcm_ioplug_t* io = &p->io;
  *xrun = 0;
  if (io->state != SND_PCM_STATE_RUNNING && io->state != SND_PCM_STATE_DRAINING)
    return (snd_pcm_sframes_t)io->hw_ptr;
  uint64_t done = frames_since(p, p->start_ns);
  snd_pcm_uframes_t hw = p->hw_at_start + (snd_pcm_uframes_t)done;
  if (io->stream == SND_PCM_STREAM_PLAYBACK) {
    /* Everything written has been played: an underrun, as the stop
     * threshold of a full buffer has it (or the end of a drain). */
    if (hw >= io->appl_ptr) {
      if (io->state == SND_PCM_STATE_DRAINING) return (snd_pcm_sframes_t)io->appl_ptr;
      *xrun = 1;
    }
  } else {
    /* The ring is full and the next frame would overwrite unread ones. */
    if (hw - io->appl_ptr >= io->buffer_size) *xrun = 1;
  }
  return (snd_pcm_sframes_t)hw;
}

static snd_pcm_sframes_t board_pointer(snd_pcm_ioplug_t* io) {
  board_pcm_t* p = io->private_data;
  int xrun;
  snd_pcm_sframes_t hw = hw_position(p, &xrun);
  if (xrun) return -EPIPE;
  return (snd_pcm_sframes_t)((snd_pcm_uframes_t)hw % io->buffer_size);
}

static int board_start(snd_pcm_ioplug_t* io) {
  board_pcm_t* p = io->private_data;
  uint64_t t = now_ns();
  if (!p->have_epoch) {
    p->have_epoch = 1;
    p->epoch_ns = t;
  }
  p->start_ns = t;
  p->hw_at_start = io->hw_ptr;
  p->appl_at_start = io->appl_ptr;
  p->sig_at_start = (t - p->epoch_ns) * io->rate / 1000000000ull;
  return 0;
}

static int board_stop(snd_pcm_ioplug_t* io) {
  (void)io;
  return 0;
}

static void write_wav_header(int fd, unsigned rate, unsigned channels, uint32_t data_bytes) {
  unsigned char h[44];
  uint32_t byte_rate = rate * channels * 2;
  memcpy(h, "RIFF", 4);
  uint32_t riff = 36 + data_bytes;
  memcpy(h + 4, &riff, 4);
  memcpy(h + 8, "WAVEfmt ", 8);
  uint32_t fmt_len = 16;
  uint16_t pcm = 1, ch = (uint16_t)channels, align = (uint16_t)(channels * 2), bits = 16;
  memcpy(h + 16, &fmt_len, 4);
  memcpy(h + 20, &pcm, 2);
  memcpy(h + 22, &ch, 2);
  memcpy(h + 24, &rate, 4);
  memcpy(h + 28, &byte_rate, 4);
  memcpy(h + 32, &align, 2);
  memcpy(h + 34, &bits, 2);
  memcpy(h + 36, "data", 4);
  memcpy(h + 40, &data_bytes, 4);
  if (pwrite(fd, h, sizeof h, 0) != (ssize_t)sizeof h) { /* reported by the missing file */ }
}

static int open_speaker(board_pcm_t* p) {
  if (p->out_fd >= 0 || p->speaker_path == NULL) return 0;
  int fd = open(p->speaker_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -errno;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -EIO;
  }
  /* Append to an earlier run's file of this board; start a new one otherwise. */
  if (st.st_size < 44) {
    if (ftruncate(fd, 0) != 0) { /* the header write below reports nothing either */ }
    write_wav_header(fd, p->io.rate, p->io.channels, 0);
    p->out_data_bytes = 0;
  } else {
    p->out_data_bytes = (uint32_t)(st.st_size - 44);
  }
  p->out_fd = fd;
  return 0;
}

static void load_microphone(board_pcm_t* p) {
  free(p->mic);
  p->mic = NULL;
  p->mic_frames = 0;
  if (p->mic_path == NULL) return;
  FILE* f = fopen(p->mic_path, "rb");
  if (f == NULL) return;
  fseek(f, 0, SEEK_END);
  long len = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char* raw = len > 0 ? malloc((size_t)len) : NULL;
  if (raw == NULL || fread(raw, 1, (size_t)len, f) != (size_t)len) {
    free(raw);
    fclose(f);
    return;
  }
  fclose(f);
  size_t off = 0, step = 2;
  size_t end = (size_t)len;
  if (len >= 12 && memcmp(raw, "RIFF", 4) == 0 && memcmp(raw + 8, "WAVE", 4) == 0) {
    /* Walk the chunks for "fmt " (channel count) and "data". */
    size_t pos = 12;
    uint16_t channels = 1;
    off = end;
    while (pos + 8 <= (size_t)len) {
      uint32_t clen;
      memcpy(&clen, raw + pos + 4, 4);
      if (memcmp(raw + pos, "fmt ", 4) == 0 && pos + 8 + 4 <= (size_t)len) memcpy(&channels, raw + pos + 10, 2);
      if (memcmp(raw + pos, "data", 4) == 0) {
        off = pos + 8;
        if (clen < (size_t)len - off) end = off + clen;
        break;
      }
      pos += 8 + clen + (clen & 1);
    }
    step = 2u * (channels ? channels : 1);
  }
  size_t n = off < end ? (end - off) / step : 0;
  if (n > 0) {
    p->mic = malloc(n * sizeof(int16_t));
    if (p->mic != NULL) {
      for (size_t i = 0; i < n; ++i) memcpy(&p->mic[i], raw + off + i * step, 2);
      p->mic_frames = n;
    }
  }
  free(raw);
}

/* A numbered control's value, or its default when it was never set. */
static long mixer_value(const board_pcm_t* p, int numid, long dflt) {
  if (p->mixer_dir == NULL) return dflt;
  char path[4096];
  snprintf(path, sizeof path, "%s/%d", p->mixer_dir, numid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return dflt;
  long v = dflt;
  if (fscanf(f, "%ld", &v) != 1) v = dflt;
  fclose(f);
  return v;
}

static int mic_muted(const board_pcm_t* p) {
  if (mixer_value(p, BOARD_SOUND_NUMID_MIC_SWITCH_A, 1) == 0 || mixer_value(p, BOARD_SOUND_NUMID_MIC_SWITCH_B, 1) == 0)
    return 1;
  if (p->gain_path == NULL) return 0;
  FILE* f = fopen(p->gain_path, "r");
  if (f == NULL) return 0;
  long v = 1;
  if (fscanf(f, "%ld", &v) != 1) v = 1;
  fclose(f);
  return v == 0;
}

/* The output volume as a fraction of the maximum: 0 when a switch is off. */
static long speaker_volume(const board_pcm_t* p) {
  if (mixer_value(p, BOARD_SOUND_NUMID_SPEAKER_SWITCH_A, 1) == 0 ||
      mixer_value(p, BOARD_SOUND_NUMID_SPEAKER_SWITCH_B, 1) == 0)
    return 0;
  long v = mixer_value(p, BOARD_SOUND_NUMID_SPEAKER_VOLUME, BOARD_SOUND_SPEAKER_VOLUME_MAX);
  if (v < 0) v = 0;
  if (v > BOARD_SOUND_SPEAKER_VOLUME_MAX) v = BOARD_SOUND_SPEAKER_VOLUME_MAX;
  return v;
}

static int16_t mic_sample(const board_pcm_t* p, uint64_t frame) {
  if (p->mic_frames > 0) return p->mic[frame % p->mic_frames];
  return (int16_t)(uint16_t)(frame * BOARD_SOUND_RAMP_STEP);
}

static snd_pcm_sframes_t board_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  board_pcm_t* p = io->private_data;
  /* Interleaved S16 only (the constraints say so): one contiguous run. */
  char* base = (char*)areas[0].addr + (areas[0].first + offset * areas[0].step) / 8;
  size_t frame_bytes = (size_t)io->channels * 2;
  if (io->stream == SND_PCM_STREAM_PLAYBACK) {
    if (p->out_fd < 0) return (snd_pcm_sframes_t)size;
    size_t bytes = size * frame_bytes;
    const long vol = speaker_volume(p);
    if (vol != BOARD_SOUND_SPEAKER_VOLUME_MAX) {
      size_t n = bytes / 2;
      if (p->scaled_len < n) {
        int16_t* b = realloc(p->scaled, n * sizeof *b);
        if (b == NULL) return -ENOMEM;
        p->scaled = b;
        p->scaled_len = n;
      }
      const int16_t* in = (const int16_t*)base;
      for (size_t k = 0; k < n; ++k) p->scaled[k] = (int16_t)((long)in[k] * vol / BOARD_SOUND_SPEAKER_VOLUME_MAX);
      base = (char*)p->scaled;
    }
    ssize_t w = pwrite(p->out_fd, base, bytes, 44 + (off_t)p->out_data_bytes);
    if (w > 0) {
      p->out_data_bytes += (uint32_t)w;
      uint32_t riff = 36 + p->out_data_bytes;
      if (pwrite(p->out_fd, &riff, 4, 4) != 4 || pwrite(p->out_fd, &p->out_data_bytes, 4, 40) != 4) return -EIO;
    }
    return w == (ssize_t)bytes ? (snd_pcm_sframes_t)size : -EIO;
  }
  /* Capture. For read/write access the frames are those at appl_ptr; for
   * mmap access `offset` is a ring position at or after appl_ptr, and ALSA
   * may ask for the same frames again, so every sample is a function of its
   * position. */
  snd_pcm_uframes_t pos = io->appl_ptr;
  if (io->access == SND_PCM_ACCESS_MMAP_INTERLEAVED)
    pos = io->appl_ptr + ((offset + io->buffer_size - io->appl_ptr % io->buffer_size) % io->buffer_size);
  uint64_t frame = p->sig_at_start + (uint64_t)(pos - p->appl_at_start);
  int16_t* out = (int16_t*)base;
  if (mic_muted(p)) {
    memset(out, 0, size * frame_bytes);
    return (snd_pcm_sframes_t)size;
  }
  for (snd_pcm_uframes_t i = 0; i < size; ++i) {
    int16_t s = mic_sample(p, frame + i);
    for (unsigned c = 0; c < io->channels; ++c) out[i * io->channels + c] = s;
  }
  return (snd_pcm_sframes_t)size;
}

static int board_prepare(snd_pcm_ioplug_t* io) {
  board_pcm_t* p = io->private_data;
  if (io->stream == SND_PCM_STREAM_PLAYBACK) return open_speaker(p);
  load_microphone(p);
  return 0;
}

static int board_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params) {
  (void)params;
  board_pcm_t* p = io->private_data;
  p->avail_min = io->period_size;
  arm_timer(p, 1);
  return 0;
}

static int board_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  board_pcm_t* p = io->private_data;
  snd_pcm_uframes_t m = 0;
  if (snd_pcm_sw_params_get_avail_min(params, &m) == 0 && m > 0) p->avail_min = m;
  return 0;
}

static int board_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                              unsigned short* revents) {
  board_pcm_t* p = io->private_data;
  uint64_t ticks;
  if (nfds >= 1 && (pfd[0].revents & POLLIN))
    while (read(io->poll_fd, &ticks, sizeof ticks) == (ssize_t)sizeof ticks) {
    }
  int xrun;
  snd_pcm_sframes_t hw = hw_position(p, &xrun);
  if (xrun) {
    *revents = POLLERR;
    return 0;
  }
  snd_pcm_uframes_t avail;
  if (io->stream == SND_PCM_STREAM_PLAYBACK) {
    snd_pcm_uframes_t queued = io->appl_ptr - (snd_pcm_uframes_t)hw;
    avail = queued >= io->buffer_size ? 0 : io->buffer_size - queued;
  } else {
    avail = (snd_pcm_uframes_t)hw - io->appl_ptr;
  }
  *revents = avail >= p->avail_min ? (io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN) : 0;
  return 0;
}

static int board_close(snd_pcm_ioplug_t* io) {
  board_pcm_t* p = io->private_data;
  if (io->poll_fd >= 0) close(io->poll_fd);
  if (p->out_fd >= 0) close(p->out_fd);
  free(p->speaker_path);
  free(p->mic_path);
  free(p->gain_path);
  free(p->mixer_dir);
  free(p->scaled);
  free(p->mic);
  free(p);
  return 0;
}

static const snd_pcm_ioplug_callback_t board_callbacks = {
    .start = board_start,
    .stop = board_stop,
    .pointer = board_pointer,
    .transfer = board_transfer,
    .close = board_close,
    .hw_params = board_hw_params,
    .sw_params = board_sw_params,
    .prepare = board_prepare,
    .poll_revents = board_poll_revents,
};

static int set_constraints(snd_pcm_ioplug_t* io) {
  static const unsigned int accesses[] = {SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
  int err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, accesses)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 48000)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 256, 65536)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) return err;
  return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(boardsnd) {
  (void)root;
  const char* speaker = NULL;
  const char* mic = NULL;
  const char* gain = NULL;
  const char* mixer = NULL;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    if (strcmp(id, "speaker") == 0) {
      if (snd_config_get_string(n, &speaker) < 0) return -EINVAL;
      continue;
    }
    if (strcmp(id, "gain") == 0) {
      if (snd_config_get_string(n, &gain) < 0) return -EINVAL;
      continue;
    }
    if (strcmp(id, "mixer") == 0) {
      if (snd_config_get_string(n, &mixer) < 0) return -EINVAL;
      continue;
    }
    if (strcmp(id, "microphone") == 0) {
      if (snd_config_get_string(n, &mic) < 0) return -EINVAL;
      continue;
    }
    SNDERR("boardsnd: unknown field %s", id);
    return -EINVAL;
  }

  board_pcm_t* p = calloc(1, sizeof *p);
  if (p == NULL) return -ENOMEM;
  p->out_fd = -1;
  p->speaker_path = speaker ? strdup(speaker) : NULL;
  p->mic_path = mic ? strdup(mic) : NULL;
  p->gain_path = gain ? strdup(gain) : NULL;
  p->mixer_dir = mixer ? strdup(mixer) : NULL;
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (tfd < 0) {
    int e = -errno;
    free(p->speaker_path);
    free(p->mic_path);
    free(p->gain_path);
    free(p->mixer_dir);
    free(p);
    return e;
  }
  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = "board sound codec";
  p->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
  p->io.poll_fd = tfd;
  p->io.poll_events = POLLIN;
  p->io.mmap_rw = 0;
  p->io.callback = &board_callbacks;
  p->io.private_data = p;

  int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
  if (err < 0) {
    close(tfd);
    free(p->speaker_path);
    free(p->mic_path);
    free(p->gain_path);
    free(p->mixer_dir);
    free(p);
    return err;
  }
  if ((err = set_constraints(&p->io)) < 0) {
    snd_pcm_ioplug_delete(&p->io);
    return err;
  }
  *pcmp = p->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(boardsnd);
