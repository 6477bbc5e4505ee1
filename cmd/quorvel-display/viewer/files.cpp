// The list of shared files.
#include "cmd/quorvel-display/viewer/viewer_state.h"

void on_files_clicked(GtkButton *, ViewerState *) {}
void on_unshare_clicked(GtkButton *, ViewerState *) {}
