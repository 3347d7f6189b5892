/* The simulated board's sound codec: where its ALSA plugins keep what they
 * play, capture and set, and the test signal its microphone gives. Shared by
 * the plugins (C), the board layout and the tests. */
#ifndef BOARD_SOUND_H
#define BOARD_SOUND_H

/* The microphone's test signal: sample n is (int16)(n * step). Any two
 * neighbouring samples differ by the step (mod 2^16), so a gap or a repeat is
 * visible anywhere in a recording. */
#define BOARD_SOUND_RAMP_STEP 37u

/* Logical board paths. */
#define BOARD_SOUND_DIR "/board/sound"
/* Everything played on the speaker, as a WAV file. */
#define BOARD_SOUND_SPEAKER_WAV "/board/sound/speaker.wav"
/* Optional microphone input (raw S16_LE mono or WAV), used instead of the
 * test signal when present at the start of a capture. */
#define BOARD_SOUND_MICROPHONE "/board/sound/microphone"
/* The "ADC PCM" capture gain, as decimal text. */
#define BOARD_SOUND_ADC_PCM "/board/sound/adc_pcm"
/* The ALSA configuration of the board (self-contained). */
#define BOARD_SOUND_ALSA_CONF "/etc/asound.conf"

/* The codec's other controls as amixer sets them by number ("amixer cset
 * numid=N V"): one file per control in this folder, named by the number,
 * holding the value as decimal text. A control never set has its default. */
#define BOARD_SOUND_MIXER_DIR "/board/sound/mixer"
/* Output volume (0..BOARD_SOUND_SPEAKER_VOLUME_MAX, default the maximum):
 * what is played lands in the speaker file scaled by volume / maximum. */
#define BOARD_SOUND_NUMID_SPEAKER_VOLUME 17
#define BOARD_SOUND_SPEAKER_VOLUME_MAX 31
/* The two output switches (1 on, the default; 0 silences the speaker). */
#define BOARD_SOUND_NUMID_SPEAKER_SWITCH_A 28
#define BOARD_SOUND_NUMID_SPEAKER_SWITCH_B 29
/* The two microphone switches (1 on, the default; 0 mutes capture). */
#define BOARD_SOUND_NUMID_MIC_SWITCH_A 59
#define BOARD_SOUND_NUMID_MIC_SWITCH_B 66
/* "ADC PCM" is control number 1. */
#define BOARD_SOUND_NUMID_ADC_PCM 1

/* The "ADC PCM" range the codec offers. */
#define BOARD_SOUND_ADC_PCM_MAX 127

#endif
