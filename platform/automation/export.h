// Symbol visibility: everything is hidden unless marked. Module entry points
// (DllGetClassObject and friends, driver *_getentry functions) carry ZETA_EXPORT.
#pragma once

#define ZETA_EXPORT __attribute__((visibility("default")))
#define ZETA_EXPORT_C extern "C" ZETA_EXPORT
