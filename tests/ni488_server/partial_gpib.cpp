// A driver library that lacks most entry points: the first few calls and one status
// word only, so that binding it must fail at ibeos.
#define EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
__attribute__((visibility("default"))) int user_ibsta = 0;
}

EXPORT int ibask(int, int, int*) { return 0; }
EXPORT int ibclr(int) { return 0; }
EXPORT int ibcmd(int, const void*, long) { return 0; }
EXPORT int ibconfig(int, int, int) { return 0; }
EXPORT int ibdev(int, int, int, int, int, int) { return 0; }
