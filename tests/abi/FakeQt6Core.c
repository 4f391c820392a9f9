/* Stands in for a Qt 6 core library: only its file name (libQt6Core.so.6...)
 * matters, which is how the component recognises one in its process. */
int ovra_fake_qt6_core_marker(void);
int ovra_fake_qt6_core_marker(void) { return 6; }
