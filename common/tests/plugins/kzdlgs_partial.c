/* Test stand-in of the dialogs library without the splash and shut-down exports. */
void ShowAboutMe(void) {}
