// A shared module that is not the windows' module: it loads, and has no entry.
extern "C" int mirevo_test_not_the_entry() { return 1; }
