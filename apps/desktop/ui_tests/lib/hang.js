// The one bound of every wait of the page tests: a hang detector, never a
// guess of how long something takes. Each wait is for the event itself (a
// call of the page, a state of its document, a console line); only a page or
// back end that never gets there runs into this bound, on a loaded two-core
// machine too. The ctest TIMEOUT of the page tests (CMakeLists.txt beside
// lib/) is well above it, and so is the bridge's bound on one call.
export const HANG_LIMIT = 3 * 60 * 1000;
