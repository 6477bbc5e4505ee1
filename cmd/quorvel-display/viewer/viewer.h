// The display viewer's one entry point.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens `uri` in a GTK application and blocks on the calling thread until the
// application quits. `uri` and `title` (which may be NULL) are copied at once.
// Width and height below 1 fall back to 1024 by 768; scale, resize_guest and
// kiosk are flags. Returns NULL for a run that ended without an error, else an
// error text that the caller releases with g_free().
char *quorvel_spice_run(const char *uri, const char *title, int32_t width, int32_t height,
                        int32_t scale, int32_t resize_guest, int32_t kiosk);

#ifdef __cplusplus
}
#endif
