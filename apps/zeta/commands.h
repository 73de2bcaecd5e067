// The command groups of the framework (find, identify, get, set, scpi, call,
// describe, register), each adding its subcommand to the app.
#pragma once

#include "apps/zeta/cli.h"

namespace zeta::cli {

void add_find_command(CLI::App& app, Context& ctx);
void add_identify_command(CLI::App& app, Context& ctx);
void add_get_set_commands(CLI::App& app, Context& ctx);
void add_scpi_command(CLI::App& app, Context& ctx);
void add_call_command(CLI::App& app, Context& ctx);
void add_describe_command(CLI::App& app, Context& ctx);
void add_register_command(CLI::App& app, Context& ctx);

/// Builds the whole program: the common options and every command. The app's
/// callbacks run the chosen command with ctx.
void build_app(CLI::App& app, Context& ctx);

/// Runs the program on argv with ctx (its streams) and returns the exit code:
/// usage errors and --help handled, CliError reported on ctx.err().
int run(int argc, const char* const* argv, Context& ctx);

}  // namespace zeta::cli
