// The subcommands of zeta-reg. Each returns the process exit code: 0 done,
// 1 failed, 2 bad usage.
#pragma once

#include <string>

namespace zeta::reg {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

/// Loads a module and calls DllRegisterServer (or DllUnregisterServer).
int register_module(const std::string& module, bool unregister);
/// Prints a key ("HKCR\\CLSID\\{...}"), its values and its subkeys as a tree.
int print_key(const std::string& key);
/// Creates an object by program identifier or "{clsid}" and lists the interfaces it
/// answers among those known.
int create_object(const std::string& progid);
/// Registers a module, shows its keys, creates an object of it by its
/// version-independent program identifier (progid, or the module's first), drives it
/// by name through IDispatch, and unregisters the module again.
int demo(const std::string& module, const std::string& progid);

}  // namespace zeta::reg
