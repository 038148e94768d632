/*
 * Copies the command line into strings and hands it to run_app, which never returns.
 */
#include <string>
#include <vector>

#include "vexmora/app/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  vexmora::app::run_app(std::move(args));
}
