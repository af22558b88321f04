/*
 * decode_to_wav: decodes one input through libarok3d into a 24-bit WAV.
 *
 *   decode_to_wav INPUT OUTPUT.wav [LAYOUT]
 *
 * INPUT is anything the library opens (a native carrier, plain PCM, a codec
 * stream in MP4); LAYOUT is an output layout such as "7.1_4H" (default: the
 * layout the stream carries). The WAV header is written here, by hand, so
 * that the example shows every field: a plain PCM header for one or two
 * channels, WAVE_FORMAT_EXTENSIBLE with the stream's channel mask above.
 *
 * A WAV's size fields are 32 bits: this example stops with an error before
 * the data passes 4 GiB (use arok3d-decode for RF64 or Wave64 output).
 *
 * Build it with CMake (see CMakeLists.txt beside it) or with pkg-config:
 *   cc -std=c99 decode_to_wav.c $(pkg-config --cflags --libs arok3d) -o decode_to_wav
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <arok3d/arok3d.h>

/* Frames pulled from the decoder per call. */
#define BLOCK_FRAMES 4096

/* WAV fields are little-endian whatever the machine. */
static void put_u16(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v & 0xff);
  p[1] = (unsigned char)((v >> 8) & 0xff);
}

static void put_u32(unsigned char* p, uint32_t v) {
  put_u16(p, v & 0xffff);
  put_u16(p + 2, v >> 16);
}

/*
 * Writes the RIFF header for `data_bytes` bytes of 24-bit samples and returns
 * its length (44 or 68 bytes), or 0 when the file cannot be written. It is
 * written once with a data length of 0 and again at the end with the length
 * that was written, so that it is right even when the length was not known.
 * A chunk of odd length is followed by one pad byte, counted in the RIFF
 * length but not in the data length.
 */
static size_t write_header(FILE* out, const arok3d_stream_info* info, uint32_t data_bytes) {
  unsigned char h[68];
  const int extensible = info->channels > 2;
  const uint32_t fmt_bytes = extensible ? 40 : 16;
  const uint32_t header_bytes = 12 + 8 + fmt_bytes + 8;
  const uint32_t block_align = info->channels * 3;

  memcpy(h, "RIFF", 4);
  put_u32(h + 4, header_bytes - 8 + data_bytes + (data_bytes & 1)); /* with the pad byte */
  memcpy(h + 8, "WAVE", 4);

  memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, fmt_bytes);
  put_u16(h + 20, extensible ? 0xFFFE : 1); /* WAVE_FORMAT_EXTENSIBLE or PCM */
  put_u16(h + 22, info->channels);
  put_u32(h + 24, info->sample_rate);
  put_u32(h + 28, info->sample_rate * block_align); /* bytes per second */
  put_u16(h + 32, block_align);
  put_u16(h + 34, 24); /* bits per sample */
  if (extensible) {
    /* The PCM subformat GUID 00000001-0000-0010-8000-00AA00389B71. */
    static const unsigned char pcm_guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    put_u16(h + 36, 22);                      /* size of the extension */
    put_u16(h + 38, 24);                      /* valid bits per sample */
    put_u32(h + 40, info->wave_channel_mask); /* speakers, in WAV order */
    memcpy(h + 44, pcm_guid, 16);
  }

  memcpy(h + header_bytes - 8, "data", 4);
  put_u32(h + header_bytes - 4, data_bytes);
  return fwrite(h, 1, header_bytes, out) == header_bytes ? header_bytes : 0;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s INPUT OUTPUT.wav [LAYOUT]\n", argv[0]);
    return 2;
  }
  const char* in_path = argv[1];
  const char* out_path = argv[2];

  /* 1. What to decode to: the defaults, 24-bit, and the layout if given. */
  arok3d_request request;
  arok3d_request_init(&request);
  request.bits = 24;
  if (argc == 4) request.layout = argv[3];

  /* 2. A handle, opened on the input. Errors come with a message naming the
        input and the cause, owned by the handle. */
  arok3d_decoder* decoder = NULL;
  if (arok3d_create(&decoder) != AROK3D_OK) {
    fprintf(stderr, "decode_to_wav: out of memory\n");
    return 1;
  }
  if (arok3d_open_file(decoder, in_path, &request) != AROK3D_OK) {
    fprintf(stderr, "decode_to_wav: %s\n", arok3d_last_error(decoder));
    arok3d_destroy(decoder);
    return 1;
  }

  /* 3. What the stream gives: rate, channels, their WAV speaker mask. */
  arok3d_stream_info info;
  memset(&info, 0, sizeof info);
  info.struct_size = sizeof info;
  if (arok3d_get_info(decoder, &info) != AROK3D_OK) {
    fprintf(stderr, "decode_to_wav: %s\n", arok3d_last_error(decoder));
    arok3d_destroy(decoder);
    return 1;
  }
  fprintf(stderr, "decode_to_wav: %s, %u channels (%s) at %u Hz\n", in_path, (unsigned)info.channels, info.layout_name,
          (unsigned)info.sample_rate);

  FILE* out = fopen(out_path, "wb");
  int32_t* pcm = malloc((size_t)BLOCK_FRAMES * info.channels * sizeof *pcm);
  unsigned char* bytes = malloc((size_t)BLOCK_FRAMES * info.channels * 3);
  int failed = 0;
  if (out == NULL || pcm == NULL || bytes == NULL || write_header(out, &info, 0) == 0) {
    fprintf(stderr, "decode_to_wav: cannot write %s\n", out_path);
    failed = 1;
  }

  /* 4. Pull blocks until the decoder gives 0 frames, packing each int32
        sample (a 24-bit value) into 3 little-endian bytes. */
  uint64_t data_bytes = 0;
  while (!failed) {
    size_t frames = 0;
    if (arok3d_read_int32(decoder, pcm, BLOCK_FRAMES, &frames) != AROK3D_OK) {
      fprintf(stderr, "decode_to_wav: %s\n", arok3d_last_error(decoder));
      failed = 1;
      break;
    }
    if (frames == 0) break; /* the end of the stream */
    const size_t samples = frames * info.channels;
    for (size_t i = 0; i < samples; ++i) {
      const uint32_t v = (uint32_t)pcm[i];
      bytes[3 * i] = (unsigned char)(v & 0xff);
      bytes[3 * i + 1] = (unsigned char)((v >> 8) & 0xff);
      bytes[3 * i + 2] = (unsigned char)((v >> 16) & 0xff);
    }
    data_bytes += samples * 3;
    if (data_bytes > UINT32_MAX - 68) {
      fprintf(stderr, "decode_to_wav: %s: longer than a WAV can hold\n", out_path);
      failed = 1;
    } else if (fwrite(bytes, 3, samples, out) != samples) {
      fprintf(stderr, "decode_to_wav: cannot write %s\n", out_path);
      failed = 1;
    }
  }

  /* 5. The pad byte of an odd-length chunk, then the header again, now
        with the real length. */
  if (!failed && (data_bytes & 1) && fputc(0, out) == EOF) {
    fprintf(stderr, "decode_to_wav: cannot write %s\n", out_path);
    failed = 1;
  }
  if (!failed && (fseek(out, 0, SEEK_SET) != 0 || write_header(out, &info, (uint32_t)data_bytes) == 0)) {
    fprintf(stderr, "decode_to_wav: cannot write %s\n", out_path);
    failed = 1;
  }
  if (out != NULL && fclose(out) != 0 && !failed) {
    fprintf(stderr, "decode_to_wav: cannot write %s\n", out_path);
    failed = 1;
  }
  if (failed && out != NULL) remove(out_path); /* never leave half a file */

  const uint64_t clipped = arok3d_clipped_samples(decoder);
  if (!failed && clipped > 0) fprintf(stderr, "decode_to_wav: %llu samples clipped\n", (unsigned long long)clipped);

  free(bytes);
  free(pcm);
  arok3d_destroy(decoder);
  return failed ? 1 : 0;
}
