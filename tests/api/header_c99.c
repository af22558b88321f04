/* Compiled as C99: the interface header must be plain C. Called from the
   C++ tests; returns 0 when every answer is the expected one, else the
   number of the first check that failed. */
#include <string.h>

#include "arok3d/arok3d.h"

int arok3d_c99_smoke(const char* missing_path);

int arok3d_c99_smoke(const char* missing_path) {
  arok3d_request request;
  arok3d_decoder* decoder = NULL;
  arok3d_stream_info info;
  int32_t pcm[AROK3D_MAX_CHANNELS];
  size_t frames = 1;

  arok3d_request_init(&request);
  if (request.struct_size != sizeof request || request.bits != 24 || request.strength != 12) return 1;
  if (strcmp(arok3d_version(), AROK3D_VERSION_STRING) != 0) return 2;
  if (arok3d_create(&decoder) != AROK3D_OK || decoder == NULL) return 3;
  if (arok3d_read_int32(decoder, pcm, 1, &frames) != AROK3D_ERROR_STATE || frames != 0) return 4;
  if (arok3d_open_file(decoder, missing_path, &request) != AROK3D_ERROR_IO) return 5;
  if (strstr(arok3d_last_error(decoder), missing_path) == NULL) return 6;
  memset(&info, 0, sizeof info);
  info.struct_size = sizeof info;
  if (arok3d_get_info(decoder, &info) != AROK3D_ERROR_STATE) return 7;
  arok3d_destroy(decoder);
  return 0;
}
