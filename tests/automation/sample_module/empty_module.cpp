// A shared library that exports none of the module entry points, for the loader's
// error path.
namespace {
[[maybe_unused]] int unused_value = 0;
}
