// Built into every module of the instrumented build only.  A forked child
// leaves through os._exit, which skips the exit-time write of the coverage
// counters: these let the coverage run write them first, and let a child
// start from zero so that what ran in its parent is not counted twice.
extern "C" void __gcov_dump(void);
extern "C" void __gcov_reset(void);

extern "C" __attribute__((visibility("default"))) void bremlo_coverage_dump(void) { __gcov_dump(); }
extern "C" __attribute__((visibility("default"))) void bremlo_coverage_reset(void) { __gcov_reset(); }
