/*
 * libarok3d: decoding of native carrier streams, plain PCM (upmixed on
 * request) and KoroCX codec streams into interleaved PCM.
 *
 * The same decoders and finishing stages that arok3d-decode runs, behind a
 * C99 interface: one opaque handle per input, opened from a path or from a
 * pair of read/seek callbacks, then pulled block by block.
 *
 *   arok3d_decoder* d = NULL;
 *   arok3d_request request;
 *   arok3d_request_init(&request);
 *   request.layout = "7.1_4H";                  // or NULL: the stream's own
 *   if (arok3d_create(&d) != AROK3D_OK) return 1;   // only fails on memory
 *   if (arok3d_open_file(d, "in.wav", &request) != AROK3D_OK) {
 *     fprintf(stderr, "%s\n", arok3d_last_error(d));
 *     arok3d_destroy(d);
 *     return 1;
 *   }
 *   arok3d_stream_info info;
 *   info.struct_size = sizeof info;
 *   arok3d_get_info(d, &info);
 *   int32_t pcm[4096 * AROK3D_MAX_CHANNELS];
 *   size_t frames;
 *   while (arok3d_read_int32(d, pcm, 4096, &frames) == AROK3D_OK && frames > 0)
 *     consume(pcm, frames, info.channels);
 *   arok3d_destroy(d);
 *
 * Threads: a handle is used by one thread at a time (calls on one handle
 * must not overlap); any number of handles may be used at once from
 * different threads. The library keeps no global state that callers can
 * see; handles share nothing but read-only tables.
 *
 * Memory: a handle's memory does not grow with the length of the input.
 *
 * External tools: FLAC, Matroska, MPEG-TS and similar containers, and the
 * resampling to 48 kHz that binaural rendering needs, run ffmpeg/ffprobe
 * from the search path as child processes. WAV-family, raw and KoroCX MP4
 * input at 48 kHz need no tool.
 *
 * Errors: every function that can fail returns an arok3d_status. After a
 * failure on a handle, arok3d_last_error() gives one line naming the input
 * and the cause, owned by the handle. No function aborts the process or
 * lets a C++ exception out; running out of memory is
 * AROK3D_ERROR_OUT_OF_MEMORY.
 */
#ifndef AROK3D_AROK3D_H
#define AROK3D_AROK3D_H

#include <stddef.h>
#include <stdint.h>

#include "arok3d/arok3d_version.h"

#if defined(AROK3D_STATIC_DEFINE) || !defined(__GNUC__)
#define AROK3D_API
#else
#define AROK3D_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Largest channel count any output of the library has. */
#define AROK3D_MAX_CHANNELS 32

typedef enum arok3d_status {
  AROK3D_OK = 0,
  AROK3D_ERROR_INVALID_ARGUMENT = 1, /* a NULL pointer, a value out of range */
  AROK3D_ERROR_STATE = 2,            /* call out of order: open twice, read before open */
  AROK3D_ERROR_IO = 3,               /* the input cannot be opened or read */
  AROK3D_ERROR_INVALID_INPUT = 4,    /* not a stream the library decodes */
  AROK3D_ERROR_UNSUPPORTED = 5,      /* a request this stream cannot give (layout, rate) */
  AROK3D_ERROR_DECODE = 6,           /* the stream is damaged past recovery */
  AROK3D_ERROR_TOOL = 7,             /* ffmpeg/ffprobe missing or failed */
  AROK3D_ERROR_OUT_OF_MEMORY = 8
} arok3d_status;

/* How the input is decoded. */
typedef enum arok3d_road {
  AROK3D_ROAD_NONE = 0,   /* not open */
  AROK3D_ROAD_NATIVE = 1, /* PCM carrying a hidden native data channel */
  AROK3D_ROAD_LEGACY = 2, /* plain PCM, passed through or upmixed */
  AROK3D_ROAD_CODEC = 3   /* a KoroCX track in MP4 */
} arok3d_road;

typedef struct arok3d_decoder arok3d_decoder;

/*
 * Input through callbacks. `read` fills up to `size` bytes at the current
 * position and returns how many it wrote (0 at the end of the input, -1 on
 * an error). `seek` moves to an absolute byte offset and returns 0, or -1
 * when it cannot. `size` returns the input's length in bytes, or -1 when it
 * is not known. All three are required: the carrier scan and MP4 boxes are
 * read out of order. The callbacks are called only from inside calls on the
 * handle, on the caller's thread, until arok3d_destroy() returns.
 */
typedef struct arok3d_io {
  int64_t (*read)(void* user, void* buffer, size_t size);
  int (*seek)(void* user, uint64_t offset);
  int64_t (*size)(void* user);
  void* user;
} arok3d_io;

/*
 * What to decode to. Start from arok3d_request_init(), which gives the
 * defaults noted here, then change what you need. Read once, at open.
 */
typedef struct arok3d_request {
  uint32_t struct_size; /* sizeof(arok3d_request); set by arok3d_request_init */
  const char* layout;   /* output layout: a name ("5.1_4H", "7.1.4"), a mask
                           ("0x..."), or a channel count; NULL = the layout
                           the stream carries */
  uint32_t bits;        /* 24 (default) or 16: the depth of the samples read */
  int binaural;         /* nonzero: two-channel headphone rendering at 48 kHz */
  uint32_t room_preset; /* binaural room: 0 HOME, 1 CONCERT, 2 LOUNGE, 3 CINEMA */
  uint32_t hrtf_preset; /* binaural HRTF set: 0..3 */
  double headroom_db;   /* 0 (default) .. 24 dB of gain reduction */
  uint32_t strength;    /* upmix strength 0..15, default 12 */
  /* Raw input (headerless interleaved signed 24-bit little-endian): set both. */
  uint32_t raw_sample_rate;
  uint32_t raw_channels;
} arok3d_request;

/* The stream as it will be read, known after a successful open. */
typedef struct arok3d_stream_info {
  uint32_t struct_size; /* set by the caller to sizeof(arok3d_stream_info) */
  arok3d_road road;
  uint32_t sample_rate; /* of the PCM read */
  uint32_t channels;    /* of the PCM read, 1..AROK3D_MAX_CHANNELS */
  uint32_t bits;        /* 24 or 16 */
  uint32_t input_sample_rate;
  uint32_t input_channels;
  uint64_t layout_mask;       /* speakers of the output, in the library's numbering */
  uint32_t wave_channel_mask; /* WAVE dwChannelMask for these channels, 0 if none fits */
  char layout_name[32];       /* "5.1_4H", ..., "binaural", or "custom" */
  char source_layout[64];     /* as the sidecar says it: "5.1 embedded 5.1_4H", ... */
  int frames_known;           /* nonzero when `frames` is exact */
  uint64_t frames;            /* frames that reading will give in all; 0 when
                                 not known (binaural output resampled to 48 kHz) */
} arok3d_stream_info;

/* One output channel, as the channel-mapping sidecar describes it. */
typedef struct arok3d_channel_info {
  uint32_t struct_size; /* set by the caller to sizeof(arok3d_channel_info) */
  uint32_t index;       /* position in the interleaved frame */
  uint32_t speaker;     /* speaker number in the library's numbering, or
                           0xFFFFFFFF for a channel without a speaker */
  char name[16];        /* the sidecar's name: "FL", "HL", ...; "FL"/"FR"
                           for binaural; "ch<index>" without a speaker */
  char origin[32];      /* the sidecar's source: "carrier_passthrough",
                           "carrier_dematrix", "native_koro", "koromatic",
                           "native_korocx", "binaural_renderer", "unknown" */
} arok3d_channel_info;

/* "0.5.9" and the numbers of the library that is linked. */
AROK3D_API const char* arok3d_version(void);
AROK3D_API uint32_t arok3d_version_number(void); /* major << 16 | minor << 8 | patch */

/* A short fixed English name of a status ("ok", "invalid input", ...). */
AROK3D_API const char* arok3d_status_text(arok3d_status status);

AROK3D_API void arok3d_request_init(arok3d_request* request);

/* A new handle in *out. Fails only on a NULL pointer or exhausted memory. */
AROK3D_API arok3d_status arok3d_create(arok3d_decoder** out);

/* Frees the handle and everything it holds, stops any child process and
   removes any temporary file. NULL is allowed. */
AROK3D_API void arok3d_destroy(arok3d_decoder* decoder);

/* Opens the input at `path` with `request` (NULL: defaults). A handle opens
   one input once. A NULL path or a request out of range
   (AROK3D_ERROR_INVALID_ARGUMENT) leaves the handle as it was; after any
   other failure only arok3d_last_error and arok3d_destroy are useful. */
AROK3D_API arok3d_status arok3d_open_file(arok3d_decoder* decoder, const char* path, const arok3d_request* request);

/* The same through callbacks; `name` (may be NULL) is used in messages. The
   structure is copied; `io->user` must stay valid until destroy. Once a
   read (or a seek within the size given) fails, the open or read that met
   it answers AROK3D_ERROR_IO, whatever the stream looked like so far. */
AROK3D_API arok3d_status arok3d_open_io(arok3d_decoder* decoder, const arok3d_io* io, const char* name,
                                        const arok3d_request* request);

/* Both need the struct_size of the structure set by the caller; they answer
   AROK3D_ERROR_STATE before a successful open. */
AROK3D_API arok3d_status arok3d_get_info(const arok3d_decoder* decoder, arok3d_stream_info* info);

/* Channel `index` (0 .. channels - 1) of the interleaved frames. */
AROK3D_API arok3d_status arok3d_get_channel(const arok3d_decoder* decoder, uint32_t index,
                                            arok3d_channel_info* channel);

/*
 * Reads up to `max_frames` interleaved frames into `buffer` (room for
 * max_frames * channels samples) and sets *frames_read; 0 frames with
 * AROK3D_OK is the end of the stream. int32 samples hold the value of a
 * `bits`-bit sample (-2^(bits-1) .. 2^(bits-1) - 1); float samples are
 * that value divided by 2^(bits-1). The two may be mixed on one handle.
 * After an error the handle reads nothing more: every later read returns
 * the same status. Output that needs resampling is produced on a helper
 * thread that the handle owns; it never calls back into the caller.
 */
AROK3D_API arok3d_status arok3d_read_int32(arok3d_decoder* decoder, int32_t* buffer, size_t max_frames,
                                           size_t* frames_read);
AROK3D_API arok3d_status arok3d_read_float(arok3d_decoder* decoder, float* buffer, size_t max_frames,
                                           size_t* frames_read);

/* Samples clamped so far by every stage of the decode. */
AROK3D_API uint64_t arok3d_clipped_samples(const arok3d_decoder* decoder);

/* The last error on the handle as one line, "" when none. Owned by the
   handle; valid until the next call on it. */
AROK3D_API const char* arok3d_last_error(const arok3d_decoder* decoder);

#ifdef __cplusplus
}
#endif

#endif /* AROK3D_AROK3D_H */
