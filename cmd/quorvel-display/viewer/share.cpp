// Sharing a host file with the guest.
#include "cmd/quorvel-display/viewer/viewer_state.h"

void on_share_clicked(GtkButton *, ViewerState *) {}
