// The viewer module (see CMakeLists.txt) is the qd_viewer archive as a whole,
// of which it exports the C entries (module.map); this file adds nothing.
