// Process entry of the kestrelfin executable.
#include "cli/entry.h"

int main(int argc, char** argv) { return kf::cli::start_cli_runtime(argc, argv); }
