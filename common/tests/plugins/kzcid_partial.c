/* Test stand-in of the caller-id library without its export. */
int TestCidNothing(void) { return 0; }
